#!/usr/bin/env bash
# Checks the format, builds everything and runs every test: the C++ suite through CTest and
# pytest against the installed module, the type stub against the module and the examples and
# benchmark scripts against the stub, then both suites again against a build checked by the
# sanitizers, then the threaded C++ tests under ThreadSanitizer, then a short fuzz run when
# scripts/fuzz.sh is there. Does its own set-up on a fresh machine and ends with one line of
# stage times.
#
#   ./scripts/test.sh [STAGE...]   stages: format cpp python types sanitized-cpp
#                                          sanitized-python thread-sanitized-cpp fuzz
#
# No stage runs them all, in that order. ORV_SANITIZE (default address,undefined) picks the
# sanitizers of the checked build.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"

SANITIZERS="${ORV_SANITIZE:-address,undefined}"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
STAGES=("$@")
[ "${#STAGES[@]}" -gt 0 ] ||
    STAGES=(format cpp python types sanitized-cpp sanitized-python thread-sanitized-cpp fuzz)

orv_have_gtest() {
    [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]
}

stage_format() {
    # One style for the tree: clang-format and the 100-column limit.
    "$ORV_ROOT/scripts/check-format.sh"
}

stage_cpp() {
    local build="$ORV_ROOT/build/cpp"
    cmake -S "$ORV_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DORV_BUILD_TESTS=ON -DORV_BUILD_MODULE=OFF
    cmake --build "$build"
    ctest --test-dir "$build" -j "$JOBS" --output-on-failure
}

stage_python() {
    orv_install_module
    (cd "$ORV_ROOT" && python -m pytest -q tests/python)
}

stage_types() {
    # stubtest finds every function of the module in the stub and the test compares each one's
    # argument names, kinds and defaults with the bindings'; mypy then checks every example and
    # benchmark script against the stub as installed, the way a user's type checker reads it.
    orv_install_module
    python -m pip install --quiet --disable-pip-version-check \
        -r "$ORV_ROOT/tests/types/requirements.txt"
    (cd "$ORV_ROOT" &&
        python -m mypy.stubtest _orvpy &&
        python -m pytest -q -p no:cacheprovider tests/python/test_stub.py &&
        python -m mypy)
}

SAN_BUILD="$ORV_ROOT/build/sanitize"
SAN_VENV="$ORV_ROOT/.venv-asan"

sanitized_tree() {
    # One checked tree builds the C++ tests and the module, so the core compiles once for both.
    # -O1 halves the compile time of -O3 and keeps the instrumented runs quick; line tables name
    # the source lines in reports; without NDEBUG pybind11 checks the interpreter lock on every
    # reference count change.
    ORV_VENV="$SAN_VENV" orv_make_venv
    cmake -S "$ORV_ROOT" -B "$SAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DORV_SANITIZE="$SANITIZERS" \
        -DORV_BUILD_TESTS=ON -DORV_BUILD_MODULE=ON \
        -DPython_EXECUTABLE="$SAN_VENV/bin/python" \
        -Dpybind11_DIR="$("$SAN_VENV/bin/python" -m pybind11 --cmakedir)"
    cmake --build "$SAN_BUILD" "$@"
}

stage_sanitized_cpp() {
    sanitized_tree
    ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$SAN_BUILD" -j "$JOBS" --output-on-failure
}

# The runtimes to preload into an uninstrumented interpreter: the sanitizer's, which must come
# first, and libstdc++, without which the runtime cannot find the __cxa_throw it intercepts.
sanitizer_preload() {
    local cxx id
    cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$SAN_BUILD/CMakeCache.txt")"
    id="$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' \
        "$SAN_BUILD"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)"
    case ",$SANITIZERS," in
    *,address,*)
        if [ "$id" = GNU ]; then
            "$cxx" -print-file-name=libasan.so
        else
            # Newer Clang keeps one runtime folder per target, older ones one per system.
            local name path
            for name in libclang_rt.asan.so libclang_rt.asan-x86_64.so; do
                path="$("$cxx" -print-file-name="$name")"
                [ "$path" = "$name" ] || break
            done
            echo "$path"
        fi
        ;;
    esac
    "$cxx" -print-file-name=libstdc++.so
}

stage_sanitized_python() {
    sanitized_tree --target _orvpy
    cmake --install "$SAN_BUILD" --prefix \
        "$("$SAN_VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
    local preload reports="$SAN_BUILD/python-reports" status=0 lib
    preload="$(sanitizer_preload | tr '\n' ' ')"
    for lib in $preload; do
        [ -f "$lib" ] || { echo "error: no sanitizer runtime at $lib" >&2; return 1; }
    done
    rm -rf "$reports" && mkdir -p "$reports"
    # Every process of the pass (pytest, its child interpreters, mpiexec and its ranks) writes
    # any report to a file of its own, so that none is lost in captured output or in a child
    # that is meant to fail. The interpreter's debug allocator hands objects to ASan one by one
    # and checks the interpreter lock on every allocation. Searches too slow to meet their
    # clocks and runs under an address-space limit cannot pass instrumented: they stay out.
    # The leak check does not scan thread-local storage: GCC 12's runtime records a bogus block
    # of dynamic thread-local storage in some children (run_add_sites.py --rg 1 shows it) and its
    # leak check then crashes at exit ("Tracer caught signal 11"); orv's own code keeps nothing
    # thread-local.
    local lsan="suppressions=$ORV_ROOT/tests/python/lsan.supp:print_suppressions=0:use_tls=0"
    (cd "$ORV_ROOT" && env LD_PRELOAD="$preload" PYTHONMALLOC=malloc_debug \
        ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
        LSAN_OPTIONS="$lsan" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
        "$SAN_VENV/bin/python" -m pytest -q -p no:cacheprovider \
        -m "not wall_clock and not address_space_limit" tests/python) || status=$?
    if compgen -G "$reports/*" >/dev/null; then
        head -n 60 "$reports"/* >&2
        echo "sanitized-python: sanitizer reports in $reports" >&2
        status=1
    fi
    return "$status"
}

TSAN_BUILD="$ORV_ROOT/build/tsan"

stage_thread_sanitized_cpp() {
    # Only the tests that run searches, guides and readers on several threads at once, in a tree
    # of their own: ThreadSanitizer cannot share a tree with ASan. Any report fails the stage.
    cmake -S "$ORV_ROOT" -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DORV_SANITIZE=thread \
        -DORV_BUILD_TESTS=ON -DORV_BUILD_MODULE=OFF
    cmake --build "$TSAN_BUILD" --target orv_threaded_tests
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "$TSAN_BUILD/orv_threaded_tests"
}

stage_fuzz() {
    if [ -f "$ORV_ROOT/scripts/fuzz.sh" ]; then
        bash "$ORV_ROOT/scripts/fuzz.sh" 60
    else
        echo "fuzz: no scripts/fuzz.sh in this tree; skipped"
    fi
}

# The Debian packages this run's stages will install because they are missing, said once before
# the first of them is installed; each install then lists everything apt brings along.
announce_system_packages() {
    local missing=()
    orv_have_gtest || missing+=("libgtest-dev (C++ tests)")
    if [[ " ${STAGES[*]} " == *" format "* ]] && ! command -v clang-format >/dev/null 2>&1; then
        missing+=("clang-format (format check)")
    fi
    if [[ " ${STAGES[*]} " == *" fuzz "* ]] && [ -f "$ORV_ROOT/scripts/fuzz.sh" ] &&
        ! command -v clang++ >/dev/null 2>&1; then
        missing+=("clang and its libFuzzer runtime libclang-rt-N-dev (fuzz)")
    fi
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "setup: this run installs with apt-get:"
    printf '    %s\n' "${missing[@]}"
}

stage_setup() {
    announce_system_packages
    orv_have_gtest || orv_apt_install libgtest-dev
    orv_make_venv
}

TIMES=""
CURRENT=""
STARTED=$SECONDS
summary() {
    local status=$?
    [ -z "$CURRENT" ] || TIMES+="$CURRENT FAILED after $((SECONDS - CURRENT_START))s | "
    echo "stage times: ${TIMES}total $((SECONDS - STARTED))s"
    exit "$status"
}

run_stage() {
    CURRENT="$1"
    CURRENT_START=$SECONDS
    "stage_${1//-/_}"
    TIMES+="$1 $((SECONDS - CURRENT_START))s | "
    CURRENT=""
}

for name in "${STAGES[@]}"; do
    declare -F "stage_${name//-/_}" >/dev/null || { echo "unknown stage: $name" >&2; exit 2; }
done
trap summary EXIT
run_stage setup
export PATH="$ORV_VENV/bin:$PATH"
for name in "${STAGES[@]}"; do
    run_stage "$name"
done
