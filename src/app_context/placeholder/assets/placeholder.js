// Stand-in page until the web UI is built: shows which window it runs in and
// asks the host for the system locale through the shell bridge.
const bridge = window.__PARLANTO__;
const label = bridge ? bridge.label : "unknown";
const titles = {
  main: "Parlanto",
  subtitle: "Live Translation",
  "meeting-recap": "Professional Meeting Recap",
};

document.body.className = label;
const root = document.getElementById("root");
const card = document.createElement("div");
card.className = "card";
const h1 = document.createElement("h1");
h1.textContent = titles[label] || "Parlanto";
const where = document.createElement("p");
where.textContent = `Window: ${label}`;
const answer = document.createElement("p");
answer.textContent = "Asking the host for the system locale…";
card.append(h1, where, answer);
root.append(card);

async function start() {
  if (!bridge) {
    answer.textContent = "No shell bridge in this page.";
    answer.className = "error";
    return;
  }
  try {
    const locale = await bridge.invoke("get_system_locale", {});
    answer.textContent = "System locale: ";
    const span = document.createElement("span");
    span.className = "locale";
    span.id = "locale";
    span.textContent = JSON.stringify(locale);
    answer.append(span);
    await bridge.invoke("plugin:log|log", {
      level: 3,
      message: `[placeholder] ${label} get_system_locale answered ${JSON.stringify(locale)}`,
    });
  } catch (e) {
    answer.textContent = `get_system_locale failed: ${String(e)}`;
    answer.className = "error";
  }
}

start();
