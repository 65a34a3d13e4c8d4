// What the snapshot benchmark drives: the real host, view, section reader and
// conversation store of the UI.
export { ConversationHost } from "../../ui/src/conversationSync/host";
export { ConversationView } from "../../ui/src/conversationSync/view";
export { createSectionReader } from "../../ui/src/conversationSync/sections";
export { createConversationUiStore } from "../../ui/src/speak/conversationUi";
export { floatingUpdateSection } from "../../ui/src/conversationSync/updateSection";
export { createConversationStore } from "../../ui/src/conversation/conversationStore";
export { createToastStore } from "../../ui/src/stores/toast";
