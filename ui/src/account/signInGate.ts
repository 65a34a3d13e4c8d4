// The gate before work that needs the service: signed in, or the account page.
import { currentUiLanguage } from "../i18n/uiLanguage";
import { toastStore } from "../stores/toast";
import { workspaceStore } from "../stores/workspace";
import { rejectionCode } from "../shell/errorCodes";
import { isSignedIn } from "../service/accountState";
import { SIGN_IN_GATE_TEXTS } from "../i18n/features/account";
import { textsIn } from "../i18n/featureDictionary";

export function promptSignIn(): void {
  const texts = textsIn(SIGN_IN_GATE_TEXTS, currentUiLanguage());
  workspaceStore.openSettings("account");
  toastStore.showToast(texts.signInTitle, texts.signInBody, "error", "account");
}

export function requireSignedIn(): boolean {
  if (isSignedIn()) return true;
  promptSignIn();
  return false;
}

/**
 * A failure of the page's own for work that needs a sign-in: its text is the
 * code, and it carries the code as its `code`.
 */
export class SignInRequiredError extends Error {
  readonly code = "AUTH_REQUIRED";
  constructor() {
    super("AUTH_REQUIRED");
  }
}

/** Whether the error carries AUTH_REQUIRED as its code or as the service's code (its words decide nothing). */
export function isAuthRequiredError(error: unknown): boolean {
  const record = rejectionCode(error);
  return record?.code === "AUTH_REQUIRED" || record?.serverCode === "AUTH_REQUIRED";
}

/** True (and the gate shown) when the error carries AUTH_REQUIRED; the caller shows any other error. */
export function handleAuthRequiredError(error: unknown): boolean {
  if (!isAuthRequiredError(error)) return false;
  promptSignIn();
  return true;
}
