"""The crash suite's own check: job drivers built with one deliberate ordering mistake each (tests/crash/mistakes/*.patch,
applied to a copy of src/), which the suite must catch."""
import json
import os
import re
import shlex
import shutil
import subprocess


class unusable(Exception):
    """A mistake that cannot be built any more (its patch no longer applies, or the result does not compile)."""


def load(folder):
    """Each patch as (name, what it breaks, the harness's options that bound its run, the patch's path)."""
    mistakes = []
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".patch"):
            continue
        path = os.path.join(folder, entry)
        with open(path) as f:
            text = f.read()
        what = re.search(r"^Mistake: (.+)$", text, re.M)
        run = re.search(r"^Run: (.+)$", text, re.M)
        if not what or not run:
            raise unusable(f"{entry}: no 'Mistake:' or 'Run:' line")
        mistakes.append(dict(name=entry[:-len(".patch")], what=what[1], run=shlex.split(run[1]), patch=path))
    return mistakes


def apply(patch_text, root, name):
    """Applies a unified diff by its text alone: each hunk's old lines must occur exactly once in the file, wherever
    other changes have moved them (line numbers are not used); returns the files changed."""
    touched = []
    for section in re.split(r"^--- ", patch_text, flags=re.M)[1:]:
        path = re.search(r"^\+\+\+ b/(\S+)", section, re.M)[1]
        full = os.path.join(root, path)
        with open(full) as f:
            text = f.read()
        for number, hunk in enumerate(re.split(r"^@@[^\n]*\n", section, flags=re.M)[1:], 1):
            lines = hunk.splitlines(keepends=True)
            old = "".join(line[1:] for line in lines if line[:1] in (" ", "-"))
            new = "".join(line[1:] for line in lines if line[:1] in (" ", "+"))
            found = text.count(old)
            if found != 1:
                first = next((line[1:].strip() for line in lines if line[:1] == "-"), lines[0][1:].strip())
                raise unusable(f"patch {name} no longer applies: hunk {number} of {path} (at '{first}') is "
                               f"{'not there' if not found else f'there {found} times'}")
            text = text.replace(old, new)
        with open(full, "w") as f:
            f.write(text)
        touched.append(path)
    return touched


def run(command, cwd, what):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        lines = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
        raise unusable(f"{what}: " + " | ".join(lines[:6]))
    return result.stdout


def build(mistake, source_root, build_dir, work):
    """Applies the patch to a copy of src/ and links a job driver from the patched files and the debug build's
    other objects; returns the driver's path."""
    name = mistake["name"]
    copy = os.path.join(work, name)
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(os.path.join(source_root, "src"), os.path.join(copy, "src"))
    with open(mistake["patch"]) as f:
        touched = apply(f.read(), copy, name)
    try:
        with open(os.path.join(build_dir, "compile_commands.json")) as f:
            commands = {os.path.realpath(entry["file"]): entry for entry in json.load(f)}
    except OSError as error:
        raise unusable(f"the debug build's compile commands: {error.strerror}") from None
    objects = []
    for file in touched:
        entry = commands.get(os.path.realpath(os.path.join(source_root, file)))
        if entry is None:
            raise unusable(f"patch {name} changes {file}, which the job driver is not built from")
        words = shlex.split(entry["command"])
        compile_command, skip = [], False
        for word in words:
            if skip:
                skip = False
            elif word in ("-o", "-MT", "-MF"):
                skip = True
            elif word != "-MD":
                compile_command.append(word.replace(os.path.join(source_root, "src"), os.path.join(copy, "src")))
        compile_command[-1] = os.path.join(copy, file)
        objects.append(os.path.join(copy, os.path.basename(file) + ".o"))
        run(compile_command + ["-o", objects[-1]], entry["directory"], f"patch {name}: {file} does not compile")
    # The driver's own link, with the patched objects ahead of the library whose members they replace.
    link = run(["ninja", "-C", build_dir, "-t", "commands", "tests/prtconv_job_driver"], source_root,
               "the debug build's commands").strip().splitlines()[-1]
    words = shlex.split(link.removeprefix(": && ").removesuffix(" && :"))
    driver = os.path.join(copy, "prtconv_job_driver")
    words[words.index("-o") + 1] = driver
    library = next(i for i, word in enumerate(words) if word.endswith("libprtconv_core.a"))
    run(words[:library] + objects + words[library:], build_dir, f"patch {name}: the driver does not link")
    return driver


def build_all(folder, source_root, build_dir, work):
    """Every mistake with its driver, or with the reason it has none (a failure of the suite's own check)."""
    os.makedirs(work, exist_ok=True)
    built = []
    for mistake in load(folder):
        try:
            mistake["driver"] = build(mistake, source_root, build_dir, work)
        except unusable as problem:
            mistake["problem"] = str(problem)
        built.append(mistake)
    return built
