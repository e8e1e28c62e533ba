"""Mutations of valid calls: wrong types, missing and unknown keys, huge and non-finite numbers,
deep nesting, long strings, tuples for lists, and damaged input files.

Every value a mutation makes is built from Python literals only (dict, list, tuple, str, bytes,
int, float, bool, None), so that repr() of a call reads back with eval() and a finding can be
kept as a text file.
"""

import math
import random

from module_calls import ARG_NAMES, WORK_KEYS

LONG = 100_000

# Far outside any real job, for sizes and counts; the probe of absurd sizes uses them too.
ABSURD_INTS = [2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1,
               2**64, -2**63, 10**30]
ABSURD_FLOATS = [1e18, 1e300, -1e300, 5e-324, 1e-300, math.inf, -math.inf, math.nan]
# The edges of each native width, and non-finite numbers: what the absurd-size probe sets.
PROBE_INTS = [2**31 - 1, 2**63 - 1, 2**64 - 1, -2**31, -1]
PROBE_FLOATS = [1e300, -1e300, 5e-324, math.inf, math.nan]
SMALL_INTS = [-2, -1, 0, 1, 2, 3]
SMALL_FLOATS = [-1.0, -0.0, 0.0, 0.5, 1.0, 3.0]
STRINGS = ["", " ", "x", "Na", "vac", "O\x00F", "\udc80", "é", "Na Cl", "(Na -> K)", "1e5000",
           "nan", "-1", "STOP"]
WEIRD = [None, True, False, 0, -1, 0.5, math.nan, "", "x", b"\xff\xfe", bytearray(b"Na"), [], {},
         (), [[[]]], {"": None}, [None], (1, 2, 3), {1: 2}, [1.0, 2.0, 3.0]]

FILE_TOKENS = [
    b"Target ", b"NTargetSites ", b"NumberFixedAt ", b"====", b"STOP", b"====IonList====",
    b"====InputFilename_Prefix_SapceGroup_Recipe_List====", b"NRecipe=", b"(Na -> K)", b"(", b")",
    b"->", b"Direct", b"Cartesian", b"Selective", b"NAddKind ", b"AddMeshes ",
    b"MinDistanceBetweenAddedSites ", b"NMonteCarlo ", b"MonteCarloMonitorIndex ", b"#",
    b"2147483648", b"-1", b"0", b"1e5000", b"nan", b"inf", b"\r", b"\v", b"\x00", b"\xff", b"\n",
    b" ", b"\t",
]


def number_choices(key, value):
    """Replacement numbers for a number under `key`: sizes stay small unless absurd is wanted."""
    small = SMALL_INTS + SMALL_FLOATS + [math.nan, math.inf, -math.inf]
    if key in WORK_KEYS:
        return small
    near = []
    if isinstance(value, int) and not isinstance(value, bool):
        near = [value + 1, value - 1, -value, float(value), str(value)]
    elif isinstance(value, float):
        near = [-value, value * 1e6, int(value) if math.isfinite(value) else 0, str(value)]
    return small + near + ABSURD_INTS + ABSURD_FLOATS


def string_choices(rng, value):
    return STRINGS + [value * 2, value.encode("utf-8", "surrogatepass"), value.upper(),
                      "A" * rng.choice([64, 4096, LONG]), value + "\x00", [value], (value,)]


def nested(rng, depth):
    value = rng.choice([1, "x", None, 1.5])
    for _ in range(depth):
        value = rng.choice([[value], {"k": value}, (value,)])
    return value


def replacement(rng, key, value):
    """Some other value for `value`, found under `key` (None at the top)."""
    roll = rng.random()
    if roll < 0.15:
        return rng.choice(WEIRD)
    if roll < 0.2:
        return nested(rng, rng.choice([2, 20, 100]))
    if isinstance(value, bool):
        return rng.choice([not value, 2, -1, None, 0.0, 1.5, "True", math.nan])
    if isinstance(value, (int, float)):
        return rng.choice(number_choices(key, value))
    if isinstance(value, str):
        return rng.choice(string_choices(rng, value))
    if isinstance(value, dict):
        return rng.choice([list(value.items()), tuple(value.items()), list(value), None,
                           [list(value.items())], {k: None for k in value}])
    if isinstance(value, (list, tuple)):
        return rng.choice([tuple(value), list(value)[:-1], [], list(value) * 2, [value],
                           {i: v for i, v in enumerate(value)}, list(reversed(value)),
                           list(value) + [rng.choice(WEIRD)], set(range(len(value)))])
    return rng.choice(WEIRD)


def nodes(value, path=(), key=None):
    """(path, key, value) of every node, the root included."""
    yield path, key, value
    if isinstance(value, dict):
        for k, v in value.items():
            yield from nodes(v, path + (k,), k)
    elif isinstance(value, (list, tuple)):
        for i, v in enumerate(value):
            yield from nodes(v, path + (i,), key)


def replace_at(root, path, new):
    if not path:
        return new
    head, rest = path[0], path[1:]
    if isinstance(root, dict):
        copy = dict(root)
        copy[head] = replace_at(root[head], rest, new)
        return copy
    items = list(root)
    items[head] = replace_at(items[head], rest, new)
    return type(root)(items)


def delete_at(root, path):
    parent = root
    for step in path[:-1]:
        parent = parent[step]
    if isinstance(parent, dict):
        copy = {k: v for k, v in parent.items() if k != path[-1]}
    else:
        copy = type(parent)(v for i, v in enumerate(parent) if i != path[-1])
    return replace_at(root, path[:-1], copy)


def signature_of(path):
    """The path with list positions folded, so that one fault found at many indices counts once."""
    return "/".join("*" if isinstance(step, int) else str(step) for step in path)


def mutate_value(rng, root, key=None):
    """One mutation of `root`, found under `key`; returns the new root and a description."""
    candidates = list(nodes(root, (), key))
    # The whole argument only now and then: a wrong type there stops at the argument check.
    if len(candidates) > 1 and rng.random() < 0.9:
        candidates = candidates[1:]
    path, key, value = rng.choice(candidates)
    roll = rng.random()
    if path and roll < 0.15:
        return delete_at(root, path), f"del {signature_of(path)}"
    if isinstance(value, dict) and roll < 0.25:
        extra = dict(value)
        extra[rng.choice(["unknown", "", "kind", 1, None])] = rng.choice(WEIRD)
        return replace_at(root, path, extra), f"add key {signature_of(path)}"
    new = replacement(rng, key, value)
    kind = type(new).__name__
    if isinstance(new, float) and not math.isfinite(new):
        kind = repr(new)
    elif isinstance(new, int) and abs(new) >= 2**31 - 1:
        kind = "huge int"
    elif isinstance(new, float) and (abs(new) >= 1e18 or 0 < abs(new) < 1e-18):
        kind = "extreme float"
    elif isinstance(new, (int, float)) and not isinstance(new, bool) and abs(new) >= 1e4:
        kind = "large " + kind
    return replace_at(root, path, new), f"set {signature_of(path)} {kind}"


def mutate_bytes(rng, data):
    """A damaged copy of a file's bytes."""
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 4, 8])):
        roll = rng.random()
        at = rng.randrange(len(data) + 1)
        if roll < 0.3:
            data[at:at] = rng.choice(FILE_TOKENS)
        elif roll < 0.45 and data:
            del data[at:at + rng.choice([1, 4, 32])]
        elif roll < 0.55 and data:
            lines = bytes(data).split(b"\n")
            i = rng.randrange(len(lines))
            lines.insert(i, lines[i])
            data = bytearray(b"\n".join(lines))
        elif roll < 0.65 and data:
            data[at % len(data)] = rng.randrange(256)
        elif roll < 0.7:
            data[at:at] = rng.choice([b"A", b" ", b"1", b"(A->B) "]) * rng.choice([100, 5000])
        elif roll < 0.8:
            data = data[:at]
        else:
            lines = bytes(data).split(b"\n")
            rng.shuffle(lines)
            data = bytearray(b"\n".join(lines))
    return bytes(data)


def mutate_call(rng, name, call, file_names):
    """A mutated copy of a base call of `name`: arguments, keyword arguments and input files."""
    arg_names = ARG_NAMES.get(name, [])
    call = {"args": list(call["args"]), "kwargs": dict(call["kwargs"]), "files": {}}
    notes = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        paths = [i for i, a in enumerate(call["args"]) if isinstance(a, str) and a in file_names]
        actions = {"value": 10 if call["args"] else 0, "keyword": 3 if call["kwargs"] else 0,
                   "file": 6 if paths else 0, "extra": 0.3, "drop": 0.3 if call["args"] else 0}
        action = rng.choices(list(actions), weights=list(actions.values()))[0]
        if action == "file":
            i = rng.choice(paths)
            old_name = call["args"][i]
            folder = old_name.rsplit("/", 1)[0]
            new_name = f"{folder}/mutated_{rng.randrange(10**6)}"
            call["files"][new_name] = mutate_bytes(rng, file_names[old_name])
            call["args"][i] = new_name
            notes.append(f"file {i}")
        elif action == "extra":
            call["args"].append(rng.choice(WEIRD))
            notes.append("extra arg")
        elif action == "drop":
            call["args"].pop()
            notes.append("drop arg")
        elif action == "value":
            i = rng.randrange(len(call["args"]))
            key = arg_names[i] if i < len(arg_names) else None
            call["args"][i], note = mutate_value(rng, call["args"][i], key)
            notes.append(f"arg {i}: {note}")
        else:
            kw = rng.choice(sorted(call["kwargs"]))
            call["kwargs"][kw], note = mutate_value(rng, call["kwargs"][kw], kw)
            notes.append(f"kwarg {kw}: {note}")
    return call, "; ".join(notes)


def notes_of(signature):
    """The mutations of a call's signature, each with its function."""
    name, _, notes = signature.partition(": ")
    return [f"{name}: {note}" for note in notes.split("; ") if note]


def generate(seed, index, functions, table, file_names):
    """Call `index` of the stream `seed`: the same pair always gives the same call."""
    rng = random.Random(f"{seed}:{index}")
    name = functions[index % len(functions)]
    base = rng.choice(table[name])
    call, notes = mutate_call(rng, name, base, file_names)
    signature = f"{name}: {notes}" if notes else name
    return name, call, signature


def absurd_calls(table):
    """Every size of every function's first base call set, one at a time, to each absurd value
    of its kind: each should fail fast or finish fast."""
    probes = []
    for name in sorted(table):
        base = table[name][0]
        arg_names = ARG_NAMES.get(name, [])
        roots = [("args", i, a, arg_names[i] if i < len(arg_names) else None)
                 for i, a in enumerate(base["args"])]
        roots += [("kwargs", k, v, k) for k, v in sorted(base["kwargs"].items())]
        seen = set()
        for part, slot, value, key in roots:
            for path, node_key, node in nodes(value, (), key):
                folded = (part, slot, signature_of(path))
                if node_key not in WORK_KEYS or isinstance(node, bool) or folded in seen:
                    continue
                seen.add(folded)
                if isinstance(node, int):
                    values = PROBE_INTS
                elif isinstance(node, float):
                    values = PROBE_FLOATS
                else:
                    continue
                for v in values:
                    call = {"args": list(base["args"]), "kwargs": dict(base["kwargs"]),
                            "files": {}}
                    call[part][slot] = replace_at(value, path, v)
                    where = "/".join(str(s) for s in path) or str(key)
                    probes.append((name, call, f"{name}: {part} {slot} {where} = {v!r}"))
    return probes
