// Rules of the account forms: password strength, code fields and the enrolment QR code.

export type StrengthTone = 'danger' | 'warning' | 'accent' | 'success';

/** The registration password meter; null for an empty field. */
export function passwordStrength(password: string): { label: string; tone: StrengthTone; percent: number } | null {
  if (password === '') return null;
  const classes = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^a-zA-Z0-9]/].filter((re) => re.test(password)).length;
  const length = [...password].length;
  if (length < 10) return { label: 'Too Short', tone: 'danger', percent: 20 };
  if (length < 14 || classes < 2) return { label: 'Weak', tone: 'warning', percent: 45 };
  if (length < 20 || classes < 3) return { label: 'Good', tone: 'accent', percent: 70 };
  return { label: 'Strong', tone: 'success', percent: 100 };
}

export const MIN_PASSWORD_LENGTH = 10;
export const isSixDigits = (code: string): boolean => /^[0-9]{6}$/.test(code);
/** Keeps a code field to digits only, at most six. */
export const digitsOnly = (text: string): string => text.replace(/[^0-9]/g, '').slice(0, 6);

export const passwordsMismatch = (password: string, confirmation: string): boolean =>
  confirmation !== '' && confirmation !== password;
