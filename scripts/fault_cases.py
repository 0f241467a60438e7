#!/usr/bin/env python3
"""Lists the cases of fault files for CTest, read from their source (nothing is imported, so no probe runs): one line
per case, "GROUP NAME ID", where NAME is the case's CTest name and ID what unittest takes on the command line; a
module without cases (the harness) gives none. Usage: scripts/fault_cases.py tests/faults/GROUP.py..."""
import ast
import os
import sys

HARNESS_CASE = "fault_test"  # the harness's base class of every case class


def base_names(node):
    return [base.id if isinstance(base, ast.Name) else getattr(base, "attr", None) for base in node.bases]


def runs_as_a_program(tree):
    return any(isinstance(node, ast.If) and "__main__" in ast.unparse(node.test) for node in tree.body)


def cases_of(path):
    """(class, method) of each case that unittest's loader finds in the file, in their order there, and whether the
    file is a program (a group of cases) rather than a module the groups share."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    methods = {}  # case classes of this file, with their test methods (their bases' first)
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        bases = base_names(node)
        if HARNESS_CASE not in bases and not any(base in methods for base in bases):
            continue
        own = [item.name for item in node.body
               if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")]
        inherited = [name for base in bases for name in methods.get(base, []) if name not in own]
        methods[node.name] = inherited + own
    return [(cls, method) for cls, names in methods.items() for method in names], runs_as_a_program(tree)


def main():
    for path in sys.argv[1:]:
        group = os.path.splitext(os.path.basename(path))[0]
        try:
            cases, program = cases_of(path)
        except SyntaxError as error:
            sys.exit(f"fault_cases: {path}:{error.lineno}: {error.msg}")
        if program and not cases:
            sys.exit(f"fault_cases: {path} has no case (no test method in a class based on {HARNESS_CASE})")
        # A case is named by its method, less the loader's prefix; by its class too where two classes share a name.
        counts = {}
        for _, method in cases:
            counts[method] = counts.get(method, 0) + 1
        for cls, method in cases:
            short = method.removeprefix("test_").removeprefix("test")
            name = short if counts[method] == 1 else f"{cls}.{short}"
            print(f"{group} faults.{group}.{name} {cls}.{method}")


if __name__ == "__main__":
    main()
