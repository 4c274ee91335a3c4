// clipboard.ts — writing plain text to the desktop's clipboard.
import { clipboard } from "../api";

// Settles when the window has put the text on the clipboard; rejects with the
// window's failure.
export function writeClipboard(text: string): Promise<void> {
  return clipboard.writeText(text).then(() => undefined);
}
