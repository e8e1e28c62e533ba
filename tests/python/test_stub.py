"""The type stub installed with the module: every function in the module's order with the
argument names, kinds and defaults that the bindings give it, and records that fit what the
functions really take and return."""

import ast
import collections.abc
import inspect
import pathlib
import re
import sys
import types
import typing

import pytest

import _orvpy

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fuzz"))

import module_calls  # noqa: E402

INSTALLED = pathlib.Path(_orvpy.__file__).with_name("_orvpy.pyi")
INSTALLED_PACKAGE = INSTALLED.with_name("_orvpy-stubs") / "__init__.pyi"


def module_functions():
    # The module defines nothing but its functions; vars() keeps their registration order.
    return [name for name, value in vars(_orvpy).items()
            if callable(value) and not name.startswith("_")]


STUB = ast.parse(INSTALLED.read_text(encoding="utf-8")) if INSTALLED.is_file() else ast.Module()
STUB_FUNCTIONS = {n.name: n for n in STUB.body if isinstance(n, ast.FunctionDef)}
STUB_RECORDS = {n.name for n in STUB.body if isinstance(n, ast.ClassDef)}


def stub_namespace():
    """The stub run as Python: its records become real TypedDicts, its functions empty ones.
    typing has no run-time type_check_only, so the decorator and its import are left out."""
    tree = ast.parse(INSTALLED.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module == "typing":
            node.names = [a for a in node.names if a.name != "type_check_only"]
        if isinstance(node, ast.ClassDef):
            node.decorator_list = []
    namespace = {}
    exec(compile(tree, str(INSTALLED), "exec"), namespace)
    return namespace


def bound_signature(function):
    """The signature line that pybind11 writes atop the docstring, parsed as a definition."""
    line = function.__doc__.splitlines()[0]
    return ast.parse(f"def {line}: ...").body[0]


def parameters(arguments):
    """(argument, default or None) per parameter; positional-only ones first."""
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    return list(zip(positional, defaults))


def members(stub):
    """The members of a union written with |, or the annotation alone."""
    if isinstance(stub, ast.BinOp) and isinstance(stub.op, ast.BitOr):
        return members(stub.left) + members(stub.right)
    return [stub]


def matches(bound, stub):
    """Whether the stub's annotation is a precise form of pybind11's."""
    text = ast.unparse(bound)
    if text == "dict":
        return all(isinstance(m, ast.Name) and m.id in STUB_RECORDS for m in members(stub))
    if text == "list":
        return all(isinstance(m, ast.Subscript) and ast.unparse(m.value) == "list"
                   for m in members(stub))
    if text.startswith("collections.abc.Sequence["):
        return isinstance(stub, ast.Subscript) and ast.unparse(stub.value) == "Iterable"
    scalars = {"str": "str", "bool": "bool", "typing.SupportsInt | typing.SupportsIndex": "int",
               "typing.SupportsFloat | typing.SupportsIndex": "float"}
    if text not in scalars:
        pytest.fail(f"no stub form known for the bound type {text}")
    return ast.unparse(stub) == scalars[text]


def test_stub_is_installed_beside_the_module_and_as_stub_package():
    source = (ROOT / "stubs" / "_orvpy.pyi").read_text(encoding="utf-8")
    assert INSTALLED.read_text(encoding="utf-8") == source
    assert INSTALLED_PACKAGE.read_text(encoding="utf-8") == source


def test_stub_defines_every_function_of_the_module_in_its_order():
    assert list(STUB_FUNCTIONS) == module_functions()
    assert len(STUB_FUNCTIONS) == 25


@pytest.mark.parametrize("name", module_functions())
def test_stub_arguments_are_the_bound_ones(name):
    bound = bound_signature(getattr(_orvpy, name))
    stub = STUB_FUNCTIONS[name]
    bound_params = parameters(bound.args)
    stub_params = parameters(stub.args)
    assert [a.arg for a, _ in stub_params] == [a.arg for a, _ in bound_params]
    # pybind11 names an argument argN when the binding gives it no name; such an argument
    # cannot be passed by keyword, so the stub makes it positional-only.
    unnamed = [a.arg for a, _ in bound_params if a.arg.startswith("arg")]
    assert [a.arg for a in stub.args.posonlyargs] == unnamed
    assert not (stub.args.vararg or stub.args.kwonlyargs or stub.args.kwarg)
    for (bound_arg, bound_default), (stub_arg, stub_default) in zip(bound_params, stub_params):
        assert matches(bound_arg.annotation, stub_arg.annotation), stub_arg.arg
        assert (stub_default is None) == (bound_default is None), stub_arg.arg
        # An empty dict or list default is written `...` in the stub; a literal must be equal.
        if stub_default is not None and not (
            isinstance(stub_default, ast.Constant) and stub_default.value is Ellipsis
        ):
            assert ast.literal_eval(stub_default) == ast.literal_eval(bound_default)
            assert type(ast.literal_eval(stub_default)) is type(ast.literal_eval(bound_default))
    assert matches(bound.returns, stub.returns)


# A type checker takes an int where a float is asked for, and a bool where an int is.
ACCEPTED = {bool: (bool,), int: (int, bool), float: (float, int, bool), str: (str,)}


def misfits(value, hint, path, written):
    """Where `value` does not fit `hint`, as "path: reason" lines. What the module writes must
    have the exact scalar types and every required key; what it takes is checked as a type
    checker checks a literal: no key the record does not declare."""
    origin = typing.get_origin(hint)
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return [f"{path}: {type(value).__name__}, not a dict"]
        fields = typing.get_type_hints(hint)
        found = [f"{path}: no key {k!r}" for k in sorted(hint.__required_keys__ - value.keys())]
        found += [f"{path}: undeclared key {k!r}" for k in value if k not in fields]
        for key, item in value.items():
            if key in fields:
                found += misfits(item, fields[key], f"{path}.{key}", written)
        return found
    if origin in (types.UnionType, typing.Union):
        tries = [misfits(value, member, path, written) for member in typing.get_args(hint)]
        return [] if any(not t for t in tries) else min(tries, key=len)
    if hint is type(None):
        return [] if value is None else [f"{path}: {value!r}, not None"]
    if origin is collections.abc.Callable:
        return [] if callable(value) else [f"{path}: not callable"]
    if origin in (list, collections.abc.Iterable):
        kind = list if origin is list else collections.abc.Iterable
        if not isinstance(value, kind):
            return [f"{path}: {type(value).__name__}, not {kind.__name__}"]
        (item_hint,) = typing.get_args(hint)
        return [m for i, item in enumerate(value) for m in
                misfits(item, item_hint, f"{path}[{i}]", written)]
    if origin is dict:
        key_hint, item_hint = typing.get_args(hint)
        return [m for key, item in value.items()
                for m in misfits(key, key_hint, f"{path} key", written)
                + misfits(item, item_hint, f"{path}[{key!r}]", written)]
    accepted = (hint,) if written else ACCEPTED[hint]
    if type(value) not in accepted:
        return [f"{path}: {value!r} is {type(value).__name__}, not {hint.__name__}"]
    return []


STUB_NAMESPACE = stub_namespace() if INSTALLED.is_file() else {}
VALID_CALLS = [(name, index, entry) for name, entries in module_calls.calls().items()
               for index, entry in enumerate(entries)]


@pytest.mark.parametrize("name, index, entry", VALID_CALLS,
                         ids=[f"{name}-{index}" for name, index, _ in VALID_CALLS])
def test_stub_records_fit_a_valid_call_and_its_result(name, index, entry, tmp_path, monkeypatch):
    for relative, data in entry["files"].items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    monkeypatch.chdir(tmp_path)
    signature = inspect.signature(STUB_NAMESPACE[name])
    arguments = signature.bind(*entry["args"], **entry["kwargs"])
    found = [m for argument, value in arguments.arguments.items()
             for m in misfits(value, signature.parameters[argument].annotation, argument, False)]
    result = getattr(_orvpy, name)(*entry["args"], **entry["kwargs"])
    found += misfits(result, signature.return_annotation, "result", True)
    assert found == []


def test_stub_progress_event_fits_what_the_callback_gets():
    events = []
    # The events carry the best arrangement only when the search keeps no entries.
    options = dict(module_calls.solve_options(), progress_callback=events.append,
                   enumeration_save_memory=True)
    _orvpy.solve({"ready": module_calls.ready(), "options": options})
    assert events
    event = STUB_NAMESPACE["ProgressEvent"]
    assert [m for e in events for m in misfits(e, event, "event", True)] == []
    assert any(e["best_structure_present"] for e in events)


# How the codecs name a key: item access, the readers' (dict, "key") arguments, membership tests,
# the shared field lists, the entry writer's interned keys and the modification rows' count key.
KEY_LITERAL = re.compile(r'\["(\w+)"\]|\(\w+, "(\w+)"|contains\("(\w+)"\)|field\("(\w+)"'
                         r'|key\("(\w+)"\)|make_modification_list\(.*"(\w+)"\)')


def test_stub_records_name_every_key_of_the_codecs_and_no_other():
    # The coordination messages between the processes of an MPI job are no caller's dicts.
    sources = [p for p in sorted((ROOT / "module").glob("*.cpp")) if p.name != "bind_mpi.cpp"]
    module_keys = {next(g for g in match.groups() if g)
                   for path in sources
                   for match in KEY_LITERAL.finditer(path.read_text(encoding="utf-8"))}
    stub_keys = {key for value in STUB_NAMESPACE.values() if typing.is_typeddict(value)
                 for key in typing.get_type_hints(value)}
    assert sorted(module_keys - stub_keys) == []
    assert sorted(stub_keys - module_keys) == []
