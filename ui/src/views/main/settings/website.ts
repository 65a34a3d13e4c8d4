// Pages of the Parlanto website, at the address the deployment configuration names.
import { deploymentConfig } from "../../../service/deploymentConfig";
import { BUILD_SETTINGS } from "../../../service/constants";
import { openExternalUrl } from "../../../shell/dialogs";

export function websitePageUrl(path: string, params: Record<string, string> = {}): string {
  const url = new URL(path, deploymentConfig()?.websiteUrl || BUILD_SETTINGS.websiteUrl);
  for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
  return url.toString();
}

export function openWebsitePage(path: string, params: Record<string, string> = {}): Promise<void> {
  return openExternalUrl(websitePageUrl(path, params));
}
