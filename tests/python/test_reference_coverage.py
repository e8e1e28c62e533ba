"""The module reference (docs/reference/*.md) names every function of the module with its
arguments, and every dict key that the module's readers and writers use.

Keys are the string literals of module/'s C++ sources that reach a dict: subscripts, membership
tests, the key readers, the local reduction's field list, the entry writer's interned keys and
the keys that shared readers and writers are handed. Every other identifier-like literal there
must be a function or argument name or a listed non-key, so that a reader helper the scan does
not know fails the scan instead of leaving its keys unchecked.
"""

import functools
import pathlib
import re
from collections import defaultdict

import _orvpy
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE = ROOT / "module"
REFERENCE = ROOT / "docs" / "reference"

# Calls whose first string argument (after at most one dict argument) is a key.
KEY_CALLS = (
    "require_string", "require_long_double", "require_int", "check_required", "read_optional",
    "read_optional_number", "read_optional_records", "contains", "field", "key",
)
# Calls that hand a shared reader or writer the key it uses.
KEY_ARGUMENT_PATTERNS = {
    "make_modification_list":
        re.compile(r'\bmake_modification_list\s*\([^;"]*,\s*"([^"\\]*)"\s*\)'),
    "read_search_settings": re.compile(r'\bread_search_settings\s*\(\s*\w+\s*,\s*"([^"\\]*)"'),
}
SUBSCRIPT = re.compile(r'\[\s*"([^"\\]*)"\s*\]')
KEY_CALL = re.compile(
    r"\b(" + "|".join(KEY_CALLS) + r')\s*\(\s*(?:[A-Za-z_][\w.]*\s*,\s*)?"([^"\\]*)"')

# Identifier-like literals of module/ that are not dict keys: the tags of the MPI statuses that
# are no key as well, and the names of mpi4py's module, communicator and methods.
NON_KEYS = {"finished", "chunk", "mpi4py.MPI", "COMM_WORLD", "Get_size", "Get_rank",
            "allgather", "bcast", "root", ""}

# Keys that each way of reaching a dict is known to bring; a renamed helper loses its keys here.
KNOWN_KEYS_BY_WAY = {
    "subscript": {"ready", "guide", "window_evaluation", "tag", "current_limit"},
    "require_string": {"title", "source_kind", "site_group", "output_prefix"},
    "require_long_double": {"x", "doxidation", "min_distance_between_added_sites"},
    "require_int": {"random_pickup_trial", "n_added", "n_target_sites", "n"},
    "check_required": {"to"},
    "read_optional": {"running_index_delta", "improvement_tol", "random_seed", "chop_level"},
    "read_optional_number": {"swap_loop_mode", "swap_loop_seed_source"},
    "read_optional_records": {"site_groups", "element_charges", "site_charges"},
    "contains": {"swap_loop_starting_sites", "poscar_species_counts", "fixed_rg_find_factor"},
    "field": {"local_energy_table", "local_de_min_swap", "local_best_structure_present"},
    "key": {"snapshot", "candidate_labels", "fractional_coordinates"},
    "make_modification_list": {"number", "count"},
    "read_search_settings": {"options", "solve"},
}

LITERAL_OR_COMMENT = re.compile(
    r'"(?:[^"\\\n]|\\.)*"'  # string literal
    r"|//[^\n]*"  # line comment
    r"|/\*.*?\*/"  # block comment
    r"|'(?:[^'\\\n]|\\.)'",  # character literal
    re.S,
)
IDENTIFIER_LIKE = re.compile(r"^[A-Za-z_][\w.]*$|^$")


def source_files():
    return sorted(MODULE.glob("*.cpp")) + sorted(MODULE.glob("*.hpp"))


def without_comments(text):
    """The source with every comment blanked out, line breaks kept."""

    def blank(match):
        token = match.group(0)
        if token.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", token)
        return token

    return LITERAL_OR_COMMENT.sub(blank, text)


def line_of(text, position):
    return text.count("\n", 0, position) + 1


def keys_in(text):
    """[(key, line, way)] for the key literals of one C++ source text."""
    text = without_comments(text)
    found = [(m.group(1), line_of(text, m.start()), "subscript") for m in SUBSCRIPT.finditer(text)]
    found += [(m.group(2), line_of(text, m.start()), m.group(1)) for m in KEY_CALL.finditer(text)]
    for way, pattern in KEY_ARGUMENT_PATTERNS.items():
        found += [(m.group(1), line_of(text, m.start()), way) for m in pattern.finditer(text)]
    return found


@functools.cache
def scan_keys():
    """{key: {(file name, line, way)}} for every key literal of module/."""
    found = defaultdict(set)
    for path in source_files():
        for key, line, way in keys_in(path.read_text()):
            found[key].add((path.name, line, way))
    return dict(found)


def identifier_literals():
    """(file name, line, text) of every identifier-like string literal outside comments."""
    literals = []
    for path in source_files():
        text = without_comments(path.read_text())
        for match in re.finditer(r'"((?:[^"\\\n]|\\.)*)"', text):
            if IDENTIFIER_LIKE.match(match.group(1)):
                literals.append((path.name, line_of(text, match.start()), match.group(1)))
    return literals


def module_functions():
    return sorted(name for name in dir(_orvpy)
                  if not name.startswith("_") and callable(getattr(_orvpy, name)))


def argument_names(name):
    """The argument names of a function's generated signature, `arg0` for an unnamed one."""
    signature = getattr(_orvpy, name).__doc__.splitlines()[0]
    assert signature.startswith(name + "("), signature
    return re.findall(r"(?:\(|, )(\w+):", signature)


def reference_pages():
    return sorted(REFERENCE.glob("*.md"))


def without_fenced_blocks(text):
    return re.sub(r"^ {0,3}(```|~~~).*?^ {0,3}\1[^\n]*$", "", text, flags=re.S | re.M)


def code_spans(text):
    """The contents of the inline code spans of markdown text without fenced blocks."""
    return [span.strip() for _, span in
            re.findall(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", text, flags=re.S)]


def reference_sections():
    """{heading text: section text} for every `## ` heading of every reference page."""
    sections = {}
    for page in reference_pages():
        text = without_fenced_blocks(page.read_text())
        parts = re.split(r"^##[ \t]+(.+?)[ \t]*$", text, flags=re.M)
        for heading, body in zip(parts[1::2], parts[2::2]):
            sections[heading.strip("` ")] = (page.name, body)
    return sections


def documented_keys(texts):
    """Every code span of markdown texts, outside fenced blocks, with surrounding quotes off."""
    spans = set()
    for text in texts:
        for span in code_spans(without_fenced_blocks(text)):
            spans.add(span)
            if len(span) >= 2 and span[0] == span[-1] == '"':
                spans.add(span[1:-1])
    return spans


def missing_keys(keys):
    documented = documented_keys(page.read_text() for page in reference_pages())
    return sorted(key for key in keys if key not in documented)


# ---------------------------------------------------------------------------------------------
# The scan


def test_the_scan_finds_several_hundred_keys():
    assert len(scan_keys()) >= 300


@pytest.mark.parametrize("way", sorted(KNOWN_KEYS_BY_WAY))
def test_the_scan_finds_the_known_keys_of_each_way(way):
    found = {key for key, places in scan_keys().items()
             if any(place[2] == way for place in places)}
    assert KNOWN_KEYS_BY_WAY[way] <= found, sorted(KNOWN_KEYS_BY_WAY[way] - found)


def test_every_identifier_literal_is_a_key_a_name_or_a_listed_non_key():
    names = set(module_functions())
    for function in module_functions():
        names.update(argument_names(function))
    known = set(scan_keys()) | names | NON_KEYS
    unknown = [f"module/{file}:{line}: {text!r}" for file, line, text in identifier_literals()
               if text not in known]
    assert not unknown, "literals the key scan does not account for:\n" + "\n".join(unknown)


CPP_SNIPPET = '''
// A comment's d["ghost"] and read_optional(d, "phantom", x) are no keys.
/* Nor is require_int(d, "spectre") in a block comment. */
const char* url = "http://a//b"; d["after_slashes"] = 1;
const char quote = '"'; read_optional(d, "after_quote", target);
options["n_random_seeds"] = o.n_random_seeds;
throw std::runtime_error(std::string("Missing required key: ") + key);
'''


def test_the_scan_skips_comments_and_messages():
    assert sorted(key for key, _, _ in keys_in(CPP_SNIPPET)) == [
        "after_quote", "after_slashes", "n_random_seeds"]
    assert [(key, line) for key, line, _ in keys_in(CPP_SNIPPET) if key == "after_quote"] == [
        ("after_quote", 5)]


# ---------------------------------------------------------------------------------------------
# The reference

MARKDOWN_SNIPPET = """
A key in a sentence, `alpha`, a quoted `"beta"`, ``gamma`` in double backticks, and `a` + `b`.

```python
ghost = {"delta": 1}  # `delta` here is an example's, not the reference's
```

`epsilon` spans
no blank line; `zeta: 1` names no key.
"""


def test_keys_count_only_as_whole_code_spans_outside_examples():
    assert documented_keys([MARKDOWN_SNIPPET]) == {
        "alpha", '"beta"', "beta", "gamma", "a", "b", "epsilon", "zeta: 1"}


def test_the_module_has_its_25_functions():
    assert len(module_functions()) == 25


def test_every_function_has_its_heading():
    sections = reference_sections()
    missing = [name for name in module_functions() if name not in sections]
    assert not missing, "functions without a `## name` heading in docs/reference: " + \
        ", ".join(missing)


def test_every_argument_is_named_in_its_function_section():
    sections = reference_sections()
    missing = []
    for name in module_functions():
        if name not in sections:
            continue
        page, body = sections[name]
        words = {word for span in code_spans(body) for word in re.findall(r"\w+", span)}
        missing += [f"{page}: {name}({argument})" for argument in argument_names(name)
                    if argument not in words]
    assert not missing, "arguments not in backticks in their function's section: " + \
        ", ".join(missing)


def test_every_key_is_in_backticks_in_the_reference():
    keys = scan_keys()
    missing = missing_keys(keys)
    places = [f"{key} (module/{min(keys[key])[0]}:{min(keys[key])[1]})" for key in missing]
    assert not missing, "dict keys missing from docs/reference/*.md:\n" + "\n".join(places)
