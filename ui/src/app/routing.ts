export type WindowView = "main" | "subtitle" | "meeting-recap";

/** The view a window label shows; null renders nothing. */
export function viewForLabel(label: string): WindowView | null {
  return label === "main" || label === "subtitle" || label === "meeting-recap" ? label : null;
}
