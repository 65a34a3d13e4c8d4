import "./styles/app.css";
// Each window's own sheet, then the captions every window draws, in this order.
import "./views/main/main.css";
import "./views/subtitle/subtitle.css";
import "./views/recap/recap.css";
import "./conversation/captions.css";
import { viewForLabel } from "./app/routing";
import { windowLabel } from "./shell/host";
import { startPage } from "./app/startPage";
import { installAnnouncer } from "./accessibility/announce";
import { installNameRenewal } from "./accessibility/accessibleNames";
import "./account/startup";
import "./diagnostics/startup";
import "./update/startup";

// The window's view decides the page-level look (the subtitle page stays transparent).
document.documentElement.dataset.window = viewForLabel(windowLabel()) ?? "none";
installAnnouncer();
installNameRenewal();
void startPage();
