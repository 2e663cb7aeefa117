#!/usr/bin/python3
"""Validates the documents the real program prints against the shipped JSON
Schema, and proves the schema is not lax: mutations of those documents (a
missing key, a wrong type, an extra key, an unknown errorKind, ...) must be
rejected.

usage: schema_test.py SCHEMA PRODUCT TESTABLE FAKES_DIR
  PRODUCT   the kelvor-sandbox program
  TESTABLE  its test build, which takes the launcher from KELVOR_TEST_LAUNCHER
"""
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema

schema_path, product, testable, fakes = (os.path.abspath(arg) for arg in sys.argv[1:5])
failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


with open(schema_path, encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
any_document = jsonschema.Draft202012Validator(schema)


def validator_of(kind):
    """A validator that accepts only the document kind named by its $defs entry."""
    only = dict(schema)
    only["oneOf"] = [{"$ref": "#/$defs/" + kind}]
    return jsonschema.Draft202012Validator(only)


def environment(launcher=None):
    env = {k: v for k, v in os.environ.items() if k != "KELVOR_TEST_LAUNCHER"}
    if launcher:
        env["KELVOR_TEST_LAUNCHER"] = os.path.join(fakes, launcher + ".sh")
    env["LANG"] = "C"
    return env


def finish(name, process, status):
    out, err = process.communicate(timeout=60)
    if process.returncode != status:
        fail(f"{name}: status {process.returncode}, expected {status}; stderr: {err!r}")
    if not out.endswith(b"\n") or out.count(b"\n") != 1:
        fail(f"{name}: standard output is not exactly one line: {out!r}")
    return json.loads(out)


def run(name, argv, status, launcher=None, preexec_fn=None):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, env=environment(launcher), preexec_fn=preexec_fn)
    return finish(name, process, status)


def small_files():
    """Writes past 64 KiB fail with EFBIG (SIGXFSZ ignored, as a tool's caller may): staging fails."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))


def interrupted_run(session):
    """A run whose tool is stopped by SIGTERM while the command runs."""
    started = os.path.join(session, "started")
    argv = [testable, "run", "--session", session, "--", "/bin/sh", "-c", ": > started; sleep 30"]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, env=environment("pass-through"))
    deadline = time.monotonic() + 15
    while not os.path.exists(started) and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGTERM)
    return finish("run interrupted by SIGTERM", process, 143)


with tempfile.TemporaryDirectory(prefix="kelvor-schema-") as root:
    session = os.path.join(root, "session")
    os.mkdir(session)

    def run_args(*command, options=()):
        return [testable, "run", "--session", session, *options, "--", *command]

    big = os.path.join(root, "big.bin")
    with open(big, "wb") as f:
        f.write(b"x" * (1 << 20))

    # (name, kind in $defs, document)
    documents = [
        ("no arguments", "error", run("no arguments", [product], 64)),
        ("missing session", "error",
         run("missing session", [product, "profile", "--session", root + "/missing"], 66)),
        ("launcher refuses", "error", run("launcher refuses", run_args("/bin/true"), 69, "rejecting")),
        ("staging fails", "error",
         run("staging fails", run_args("/bin/true", options=("--stage-real", big)), 73, "pass-through",
             preexec_fn=small_files)),
        ("profile", "profile", run("profile", [product, "profile", "--session", session], 0)),
        ("run exits 3", "runResult",
         run("run exits 3", run_args("/bin/sh", "-c", "echo out; echo err >&2; exit 3"), 0, "pass-through")),
        ("run times out", "runResult",
         run("run times out", run_args("/bin/sleep", "30", options=("--timeout", "0.3")), 0, "pass-through")),
        ("run truncated", "runResult",
         run("run truncated", run_args("/bin/echo", "123456789", options=("--max-output", "4")), 0, "pass-through")),
        ("run interrupted", "runResult", interrupted_run(session)),
        ("check without enforcement", "checkResult",
         run("check without enforcement", [testable, "check"], 69, "pass-through")),
        ("check refused", "checkResult", run("check refused", [testable, "check"], 69, "rejecting")),
    ]

# Each real document is valid, and of the expected kind.
optional_keys = {"interruptedBy", "termSignal"}
for name, kind, doc in documents:
    for error in any_document.iter_errors(doc):
        fail(f"{name}: real document rejected: {error.message}: {json.dumps(doc)}")
    if not validator_of(kind).is_valid(doc):
        fail(f"{name}: real document is not a valid {kind}: {json.dumps(doc)}")

# The cases that must carry the optional keys and flags, so that the mutations below reach them.
seen = {name: doc for name, _, doc in documents}
for name, key in [("run times out", "termSignal"), ("run interrupted", "interruptedBy")]:
    if key not in seen[name]:
        fail(f"{name}: no {key} in {json.dumps(seen[name])}")
for name, key in [("run times out", "timedOut"), ("run truncated", "truncated")]:
    if seen[name].get(key) is not True:
        fail(f"{name}: {key} is not true in {json.dumps(seen[name])}")


def wrong_type(value):
    """A value of another JSON type than value's."""
    if isinstance(value, bool):
        return 1
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return 7
    return "x"


# Mutations of the real documents that a schema worth shipping must reject.
mutants = [("empty object", {}), ("array", []), ("string", "error")]
for name, _, doc in documents:
    for key, value in doc.items():
        if key not in optional_keys:
            mutants.append((f"{name} without {key}", {k: v for k, v in doc.items() if k != key}))
        mutants.append((f"{name} with {key} of the wrong type", {**doc, key: wrong_type(value)}))
        mutants.append((f"{name} with {key} null", {**doc, key: None}))
    mutants.append((f"{name} with an extra key", {**doc, "extra": True}))
error_doc = seen["missing session"]
staging_doc = seen["staging fails"]
run_doc = seen["run times out"]
mutants += [
    ("unknown errorKind", {**error_doc, "errorKind": "invalid"}),
    ("errorKind internalError (the kind's name, not its string)", {**error_doc, "errorKind": "internalError"}),
    ("staging error claiming stagedDeleted", {**staging_doc, "stagedDeleted": True}),
    ("usage error without its prefix", {**seen["no arguments"], "error": "missing subcommand"}),
    ("upper-case digest", {**seen["profile"], "profileSha256": seen["profile"]["profileSha256"].upper()}),
    ("short digest", {**seen["profile"], "profileSha256": "abc"}),
    ("fractional durationMs", {**run_doc, "durationMs": 1.5}),
    ("negative durationMs", {**run_doc, "durationMs": -1}),
    ("termSignal 0", {**run_doc, "termSignal": 0}),
    ("exitCode beyond 32 bits", {**run_doc, "exitCode": 2**31}),
    ("interruptedBy not a signal name", {**run_doc, "interruptedBy": "TERM"}),
    ("check detail of two lines", {**seen["check refused"], "detail": "one\ntwo"}),
    ("encoding-failed fallback with another text", {"error": "encoding went wrong"}),
]
for name, doc in mutants:
    if any_document.is_valid(doc):
        fail(f"schema accepts {name}: {json.dumps(doc)}")

# The documented fallback is a valid document of its own.
if not any_document.is_valid({"error": "encoding failed"}):
    fail("schema rejects the encoding-failed fallback")

print(f"{len(documents)} real documents, {len(mutants)} mutants tried, {len(failures)} failures")
sys.exit(1 if failures else 0)
