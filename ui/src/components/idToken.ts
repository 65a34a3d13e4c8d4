/** `id` as an id token: no space or other character that would split an id list (aria-labelledby). */
export const idToken = (id: string) => id.replace(/[^\w-]/g, (c) => `_${c.codePointAt(0)!.toString(16)}`);
