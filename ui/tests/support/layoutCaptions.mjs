// The captions the layout checks show in main and the floating window: two
// settled segments, one waiting for its translation, one still growing with a
// draft translation, in the order the native side sends them.

/** [event name, payload] pairs, delivered in order. */
export const LAYOUT_CAPTIONS = [
  [
    "realtime-caption-drafts",
    {
      segments: [
        { id: "l1", original: "今日はよろしくお願いします", revision: 1 },
        { id: "l2", original: "予算について話しましょう", revision: 1 },
        { id: "l3", original: "来週の予定は", revision: 1 },
        { id: "l4", original: "まだ話している", revision: 1 },
      ],
      sourceLang: "ja",
      targetLang: "en",
    },
  ],
  [
    "realtime-segment",
    { id: "l1", original: "今日はよろしくお願いします", translated: "Thank you for joining today.", revision: 1 },
  ],
  [
    "realtime-segment",
    { id: "l2", original: "予算について話しましょう", translated: "Let's talk about the budget.", revision: 1 },
  ],
  ["realtime-segment-pending", { id: "l3", original: "来週の予定は", revision: 1 }],
  ["realtime-draft-translation", { id: "l4", original: "まだ話している", translated: "Still speaking", revision: 1 }],
];

/** The caption entry that shows once every caption above has arrived. */
export const LAST_CAPTION_SELECTOR = '.caption-entry[data-id="l4"]';
