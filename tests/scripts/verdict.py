"""The verdict of a check that holds copies against their one home, the same for every such check
of tests/scripts: what it found, or, for a run on copies drifted on purpose, that it failed and
named each drift; and the arguments that drift them."""
import sys


def take_replacements(args):
    """The pairs of every "--replace OLD NEW" in ARGS, which are taken out of it: the drifts a run
    makes on purpose to show that the check catches them."""
    pairs = []
    while "--replace" in args:
        at = args.index("--replace")
        pairs.append((args[at + 1], args[at + 2]))
        del args[at : at + 3]
    return pairs


def verdict(problems, failing, passing, drift=None):
    """Prints PROBLEMS under FAILING and gives the exit status 1, or PASSING and 0. With DRIFT,
    the texts the problems must hold when the copies were drifted on purpose, the check must fail
    naming each: then 0, else 1."""
    if drift is not None:
        unnamed = [text for text in drift if not any(text in problem for problem in problems)]
        if unnamed:
            print("FAILED: with the copies drifted, the check did not name "
                  + ", ".join(f'"{text}"' for text in unnamed), file=sys.stderr)
            print("\n".join(problems), file=sys.stderr)
            return 1
        print("as it should, the check fails on the drifted copies:")
        print("\n".join(problems))
        return 0
    if problems:
        print(f"FAILED: {failing}:", file=sys.stderr)
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(passing)
    return 0
