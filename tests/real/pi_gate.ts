// A pi extension for the conformance run: every bash call is asked about
// first, so that Tolk answers pi's dialogs. A command that mentions "pick"
// is asked with a choice, any other with a yes/no question.
export default function (pi: any) {
    pi.on("tool_call", async (event: any, ctx: any) => {
        if (event.toolName !== "bash") return undefined;
        const command = String(event.input.command);
        const allowed = command.includes("pick")
            ? (await ctx.ui.select(`Run ${command}?`, ["Allow", "Deny"])) === "Allow"
            : await ctx.ui.confirm("Run a command?", command);
        return allowed ? undefined : { block: true, reason: "The user said no." };
    });
}
