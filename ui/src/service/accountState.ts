// The signed-in account of this window. Every service call and the host's own
// requests take their credential from here.
import { createStore } from "../stores/store";

export type AccountStatus = "anonymous" | "signedIn";

export interface AccountState {
  accountStatus: AccountStatus;
  authToken: string | null;
  userId: string | null;
  email: string | null;
}

const ANONYMOUS: AccountState = { accountStatus: "anonymous", authToken: null, userId: null, email: null };

export const accountStore = createStore<AccountState>({ ...ANONYMOUS });

const trimmed = (v: string | null | undefined): string | null => {
  const t = typeof v === "string" ? v.trim() : "";
  return t === "" ? null : t;
};

/** A non-blank token signs in (user id falling back to the e-mail); a blank one signs out. */
export function setServerAuth(token: string | null | undefined, userId?: string | null, email?: string | null): void {
  const t = trimmed(token);
  if (!t) {
    accountStore.set({ ...ANONYMOUS });
    return;
  }
  const mail = trimmed(email);
  accountStore.set({ accountStatus: "signedIn", authToken: t, userId: trimmed(userId) ?? mail, email: mail });
}

export function clearServerAuth(): void {
  accountStore.set({ ...ANONYMOUS });
}

export function isSignedIn(state: AccountState = accountStore.get()): boolean {
  return state.accountStatus === "signedIn" && !!state.authToken;
}

/** What a service call remembers of the account: token and identity. */
export function accountKey(state: AccountState = accountStore.get()): string {
  return JSON.stringify([state.accountStatus, state.authToken, state.userId ?? state.email]);
}
