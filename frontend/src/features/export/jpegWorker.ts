// Encodes one page of an exported PDF as JPEG, off the page's thread.
export interface JpegJob {
  id: number;
  bitmap: ImageBitmap;
  quality: number;
  /** The raster has no clear pixels (it was drawn on paper), so it needs no white put behind. */
  opaque?: boolean;
}
export interface JpegReply {
  id: number;
  bytes?: ArrayBuffer;
  error?: string;
}

const scope = self as unknown as { onmessage: ((e: MessageEvent<JpegJob>) => void) | null; postMessage(message: JpegReply, transfer?: Transferable[]): void };

scope.onmessage = async (e) => {
  const { id, bitmap, quality, opaque } = e.data;
  try {
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    if (opaque) {
      // The picture becomes the canvas's own, with no copy drawn.
      const ctx = canvas.getContext('bitmaprenderer');
      if (!ctx) throw new Error('The browser gave no canvas to draw a PDF page on.');
      ctx.transferFromImageBitmap(bitmap);
    } else {
      const ctx = canvas.getContext('2d');
      if (!ctx) throw new Error('The browser gave no canvas to draw a PDF page on.');
      // JPEG has no transparency: what the raster left clear is paper.
      ctx.fillStyle = 'white';
      ctx.fillRect(0, 0, bitmap.width, bitmap.height);
      ctx.drawImage(bitmap, 0, 0);
      bitmap.close();
    }
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality });
    const bytes = await blob.arrayBuffer();
    scope.postMessage({ id, bytes }, [bytes]);
  } catch (err) {
    bitmap.close();
    scope.postMessage({ id, error: err instanceof Error ? err.message : String(err) });
  }
};
