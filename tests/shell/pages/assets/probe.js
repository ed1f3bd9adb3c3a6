// Drives the real bridge and reports into document.title, which the shell
// tests watch: "ready:<json>" after the calls, then one "event:<name>:<json>"
// per event received.
const handler = window.webkit.messageHandlers.tolk;

const call = async (cmd, args) => {
  const text = await handler.postMessage({ cmd, args });
  return JSON.parse(text);
};

const fetched = async (url) => {
  try {
    const response = await fetch(url);
    return response.ok ? await response.text() : `status ${response.status}`;
  } catch (error) {
    return "refused";
  }
};

window.__tolk_event = (name, payload) => {
  document.title = `event:${name}:${JSON.stringify(payload)}`;
};

// The title holds about a kilobyte: a long run of "n" is reported as its length.
const countRuns = (reply) => JSON.parse(JSON.stringify(reply).replace(/n{20,}/g, (run) => `n*${run.length}`));

const home = new URLSearchParams(location.search).get("home") ?? "";
const asset = (path) => `tolk-asset://localhost${path.split("/").map(encodeURIComponent).join("/")}`;

const run = async () => {
  const injected = document.createElement("script");
  injected.textContent = "window.injectedRan = true;";
  document.head.append(injected);
  const results = {
    inline: window.inlineRan === true,
    injected: window.injectedRan === true,
    dismiss: await call("dismiss_quit", {}),
    unknown: await call("no_such_command", {}),
    acl: await call("shell:set_fullscreen", {}),
    longUnknown: countRuns(await call("n".repeat(1 << 20), {})),
    longAcl: countRuns(await call(`shell:${"n".repeat(1 << 20)}`, {})),
    badArgs: await call("notify_session", {}),
    state: await call("shell:window_state", {}),
    fileUrl: await call("shell:open_url", { url: "file:///etc/passwd" }),
    webUrl: await call("shell:open_url", { url: "https://example.com/x" }),
    inScope: await fetched(asset(`${home}/.tolk/attachments/s1/note.txt`)),
    dotDot: await fetched(`tolk-asset://localhost${home}/.tolk/attachments/..%2F..%2F.ssh/id_rsa`),
    link: await fetched(asset(`${home}/.tolk/attachments/s1/link.txt`)),
    icon: (await fetch("/icon.svg")).headers.get("content-type"),
  };
  document.title = `ready:${JSON.stringify(results)}`;
};

run().catch((error) => {
  document.title = `failed:${error}`;
});
