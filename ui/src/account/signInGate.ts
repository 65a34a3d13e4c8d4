// The gate before work that needs the service: signed in, or the account page.
import { currentUiLanguage } from "../i18n/uiLanguage";
import { toastStore } from "../stores/toast";
import { workspaceStore } from "../stores/workspace";
import { errorText } from "../shell/bridge";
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

/** True (and the gate shown) when the error names AUTH_REQUIRED; the caller shows any other error. */
export function handleAuthRequiredError(error: unknown): boolean {
  if (!/\bAUTH_REQUIRED\b/.test(errorText(error))) return false;
  promptSignIn();
  return true;
}
