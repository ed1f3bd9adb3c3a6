// The pinned TypeScript compiler run over one source file, in a scratch
// folder that sees tests/real's installed packages; what it printed, and
// its exit status.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const modules = join(dirname(fileURLToPath(import.meta.url)), "node_modules");

export const compile = (file, source, extra = {}) => {
    const work = mkdtempSync(join(tmpdir(), "tsc-"));
    try {
        symlinkSync(modules, join(work, "node_modules"));
        writeFileSync(join(work, file), source);
        writeFileSync(
            join(work, "tsconfig.json"),
            JSON.stringify({
                compilerOptions: { strict: true, noEmit: true, module: "nodenext", moduleResolution: "nodenext", skipLibCheck: true, types: [], noErrorTruncation: true, ...extra },
                files: [file],
            }),
        );
        const tsc = spawnSync(join(modules, ".bin/tsc"), ["-p", work, "--pretty", "false"], { encoding: "utf8", maxBuffer: 1 << 30 });
        if (tsc.error) throw tsc.error;
        return { text: tsc.stdout + tsc.stderr, status: tsc.status };
    } finally {
        rmSync(work, { recursive: true, force: true });
    }
};
