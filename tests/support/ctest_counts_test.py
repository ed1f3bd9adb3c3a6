#!/usr/bin/env python3
"""scripts/ctest-counts.py against a real ctest run: a skipped test is neither
passed nor failed, and a disabled one is not counted at all."""
import pathlib
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1])
with tempfile.TemporaryDirectory() as tmp:
    (pathlib.Path(tmp) / "CTestTestfile.cmake").write_text(
        'add_test(passes "true")\n'
        'add_test(fails "false")\n'
        # the way a GoogleTest case says it skipped
        'add_test(skips_like_gtest "sh" "-c" "echo \'[  SKIPPED ] no sound server\'")\n'
        'set_tests_properties(skips_like_gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")\n'
        'add_test(skips_by_code "sh" "-c" "exit 77")\n'
        'set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)\n'
        'add_test(disabled "true")\n'
        'set_tests_properties(disabled PROPERTIES DISABLED TRUE)\n')
    log = subprocess.run(["ctest", "--test-dir", tmp], capture_output=True, text=True).stdout
    out = subprocess.run([sys.executable, str(root / "scripts/ctest-counts.py")], input=log,
                         capture_output=True, text=True, check=True).stdout.splitlines()
    expected = ["1 1 2", "skips_like_gtest", "skips_by_code"]
    if out != expected:
        sys.exit(f"counted {out}, expected {expected}; the ctest log was:\n{log}")

    # a run cut off before its summary is a failure, not a pass
    cut = subprocess.run([sys.executable, str(root / "scripts/ctest-counts.py")],
                         input="1/3 Test #1: passes ... Passed\n", capture_output=True, text=True).stdout
    if cut.splitlines() != ["0 1 0"]:
        sys.exit(f"a cut-off log counted {cut!r}")
print("ok")
