// What the main-window notices remember for the life of the page.
export const noticeMemory: { abnormalExit: boolean | null; abnormalDismissed: boolean } = {
  abnormalExit: null,
  abnormalDismissed: false,
};
