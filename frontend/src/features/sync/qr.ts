// The authenticator enrolment's QR code, made here from the otpauth address: the secret never
// leaves the page for an image service.
import qrcode from 'qrcode-generator';

export const QR_QUIET_ZONE = 4;
export const QR_BACKGROUND = '#ffffff';
export const QR_FOREGROUND = '#0d1117';

/** The view-box size and one unit square per dark module, shifted by the quiet zone. */
export function qrSquares(text: string): { size: number; squares: { x: number; y: number }[] } {
  const code = qrcode(0, 'M');
  code.addData(text);
  code.make();
  const count = code.getModuleCount();
  const squares: { x: number; y: number }[] = [];
  for (let r = 0; r < count; r++) {
    for (let c = 0; c < count; c++) if (code.isDark(r, c)) squares.push({ x: c + QR_QUIET_ZONE, y: r + QR_QUIET_ZONE });
  }
  return { size: count + 2 * QR_QUIET_ZONE, squares };
}

/** One path for all squares keeps the image small. */
export function qrPath(squares: { x: number; y: number }[]): string {
  return squares.map(({ x, y }) => `M${x} ${y}h1v1h-1z`).join('');
}
