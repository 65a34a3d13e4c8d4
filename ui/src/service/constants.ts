// Fixed values of the UI's own service requests.

export const CLIENT_PROTOCOL_VERSION = "2026-09-14.phase1";
export const CLIENT_VERSION = "1.0.1";
export const BOOTSTRAP_TIMEOUT_MS = 5000;
export const BUILT_IN_MAINTENANCE_MESSAGE = "Parlanto is temporarily unavailable while maintenance is in progress.";

/**
 * Build settings. The host's deployment configuration replaces them at run time;
 * these are the deployment baseline's values, used only when the host has none.
 */
export const BUILD_SETTINGS = {
  serverUrl: "https://api.parlanto.app",
  websiteUrl: "https://parlanto.app",
  identityIssuer: "https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_pArl4nt0D",
  identityClientId: "4q8s0v2n6k1m3p5r7t9w2y4z6b",
  redirectUri: "parlanto://auth/callback",
} as const;
