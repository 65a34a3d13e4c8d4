// Creation times of transcript sessions as the lists show them, in local time.

const pad = (n: number) => String(n).padStart(2, "0");

/** "MM-DD HH:mm" in local time; a value that is not a date is shown as given. */
export function sessionTimeLabel(createdAt: string): string {
  const t = Date.parse(createdAt);
  if (!createdAt || !Number.isFinite(t)) return createdAt;
  const d = new Date(t);
  return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
