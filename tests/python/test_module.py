import pathlib
import shutil
import subprocess
import sys
import types

import _orvpy
import pytest


def test_docstring():
    assert _orvpy.__doc__ == "Python bindings for orv core"


def test_registered_functions_in_order():
    names = [name for name in vars(_orvpy) if not name.startswith("__")]
    order = [
        "guide", "solve", "run", "parse_guider_text_file", "parse_add_sites_monte_carlo_spec",
        "run_add_sites_monte_carlo", "parse_guider_text_to_guide_input",
        "parse_guider_text_to_run_input", "compute_supercell_expansion",
        "compute_recipe_allocation", "write_ready_file_text", "write_poscar_text",
        "decode_candidate_assignment", "decode_candidate_assignment_ld", "parse_wyc_file",
        "compute_add_ions", "parse_wyc_file_to_symmetry_model", "combine_local_reductions",
        "extract_local_reduction_scalars", "combine_local_reduction_scalars",
        "probe_swap_real_delta", "probe_site_update_delta", "analyze_search_space",
        "compute_generalized_swap_loop", "compute_swap_loop",
    ]
    assert names == order


def test_no_classes_or_constants():
    for name, value in vars(_orvpy).items():
        if not name.startswith("__"):
            assert callable(value) and not isinstance(value, type), name


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("_orvpy")
    try:
        import _orvpy as again

        assert again is first
    finally:
        sys.modules["_orvpy"] = first


def test_options_keyword_and_default(ready):
    assert _orvpy.write_ready_file_text(ready=ready, options={}) == \
        _orvpy.write_ready_file_text(ready)


@pytest.mark.parametrize(
    "argument", [types.MappingProxyType({}), [("lattice", {})], None, "ready"]
)
def test_dict_argument_refuses_other_objects(argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.write_poscar_text(argument)


def test_dict_subclass_argument_is_accepted(ready):
    class Ready(dict):
        pass

    assert _orvpy.write_poscar_text(Ready(ready)) == _orvpy.write_poscar_text(ready)


def _python312():
    found = shutil.which("python3.12")
    candidates = [found] if found else []
    pyenv = pathlib.Path.home().glob(".pyenv/versions/3.12*/bin/python3.12")
    candidates += sorted(str(p) for p in pyenv)
    for candidate in candidates:
        try:
            out = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        if out.returncode == 0 and out.stdout.strip() == "(3, 12)":
            return candidate
    return None


def test_loading_under_another_python_fails_with_version_mismatch():
    python312 = _python312()
    if python312 is None:
        pytest.skip("Python 3.12 is not on this machine")
    # Lazy symbol binding lets the module's own version test run; with eager binding the
    # dynamic loader already refuses a 3.13-only symbol before the initialiser is reached.
    script = (
        "import importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"spec = importlib.util.spec_from_file_location('_orvpy', {_orvpy.__file__!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "    print(sys.version)\n"
    )
    out = subprocess.run([python312, "-c", script], capture_output=True, text=True, timeout=60)
    message, version = out.stdout.rstrip("\n").split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )
