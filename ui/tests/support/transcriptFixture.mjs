// A small transcript for the window suites that need a recorded session.

/** One transcript as auto-save writes it, begun an hour ago (UTC): a row for the history, a session for the recap. */
export function transcriptFixture() {
  const start = new Date(Date.now() - 3600_000);
  const pad = (n) => String(n).padStart(2, "0");
  const date = `${start.getUTCFullYear()}-${pad(start.getUTCMonth() + 1)}-${pad(start.getUTCDate())}`;
  const time = (s) => {
    const t = new Date(start.getTime() + s * 1000);
    return `${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}:${pad(t.getUTCSeconds())}`;
  };
  const stamp = `${date.replaceAll("-", "")}${time(0).replaceAll(":", "")}`;
  const text = [
    "# Parlanto Meeting Transcript/Subtitles",
    `<!-- metadata: created=${date}T${time(0)}+00:00 source=ja target=en -->`,
    "<!-- privacy: Stored locally only. Not synced to cloud. See Settings for disclaimer. -->",
    "",
    "---",
    "",
    `**Other person** \`${time(5)}\``,
    "",
    "> 予算は五百万円です。",
    "The budget is 5 million yen.",
    "",
    `**Me · Typed** \`${time(40)}\``,
    "",
    "> Please send the release notes.",
    "リリースノートを送ってください。",
    "",
  ].join("\n");
  return { name: `session-${stamp}.md`, text };
}
