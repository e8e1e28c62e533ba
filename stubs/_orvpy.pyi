"""Python bindings for orv core: Ewald-ranked arrangements of ions in crystal supercells."""

# Every dict the module reads or writes, as a TypedDict. A record that the module both writes and
# reads back has one type: a key it always writes but may be left out when passed in is
# NotRequired. Lengths are in angstrom, charges in e, energies in eV, times in seconds.
# The record types exist for type checkers only; at run time they are plain dicts.

from collections.abc import Callable, Iterable
from typing import NotRequired, Required, TypedDict, type_check_only

_Vector3 = list[float]
# Three rows of four: the rotation and the translation of a symmetry operation.
_Matrix3x4 = list[list[float]]

# "from" is a keyword, so the records that name a replaced kind take it from these bases.
_FromKind = TypedDict("_FromKind", {"from": str})
_FromKindAlternatives = TypedDict(
    "_FromKindAlternatives", {"from": str, "from_kind": NotRequired[str]}
)

# Shared records.

@type_check_only
class Lattice(TypedDict):
    """Cell vectors, the rows of the cell matrix, in Cartesian angstrom."""

    a: _Vector3
    b: _Vector3
    c: _Vector3

@type_check_only
class Site(TypedDict):
    """One site of an explicit structure, fractional coordinates; oxidation defaults to 0."""

    kind: str
    x: float
    y: float
    z: float
    oxidation: NotRequired[float]

@type_check_only
class Structure(TypedDict):
    """An explicit structure: title, cell and sites."""

    title: str
    lattice: Lattice
    sites: list[Site]
    fractional_coordinates: NotRequired[bool]

@type_check_only
class CompositionEntry(TypedDict):
    """A kind and how many sites it has."""

    kind: str
    count: int

@type_check_only
class ReadyAtom(TypedDict):
    """One atom of a ready model's parent cell; every key is required."""

    kind: str
    oxidation: float
    x: float
    y: float
    z: float

@type_check_only
class RecipeModification(TypedDict):
    """A row of a ready recipe: count sites become kind to; a ready dict may name it kind."""

    to: str
    oxidation: float
    count: int
    kind: NotRequired[str]

@type_check_only
class Recipe(_FromKindAlternatives):
    """A ready recipe; in a ready dict from_kind, when given, replaces from."""

    oxidation: float
    random_pickup: int
    random_pickup_trial: int
    modifications: list[RecipeModification]

@type_check_only
class ReadyModel(TypedDict):
    """The ready model that the guide makes and the search, writers and probes take."""

    lattice: Lattice
    atoms: list[ReadyAtom]
    poscar_species_counts: NotRequired[list[CompositionEntry]]
    supercell_expansion: list[int]
    rg_find_factor: int
    chop_level: NotRequired[float]
    output_prefix: str
    recipes: list[Recipe]

@type_check_only
class SwapProbeCacheStatistics(TypedDict):
    """Energy-cache counters as the swap probe writes them."""

    full_evaluations: int
    diff_evaluations: int
    real_cache_evaluations: int
    point_cache_evaluations: int
    recip_cache_evaluations: int
    recip_state_rebuilds: int
    recip_incremental_updates: int
    recip_fallback_evaluations: int
    diff_cache_enabled: bool
    real_pair_terms: int
    recip_kpoint_terms: int

@type_check_only
class CacheStatistics(SwapProbeCacheStatistics):
    """Energy-cache counters; in the dict the two update counts follow their evaluations."""

    real_incremental_updates: int
    point_incremental_updates: int

@type_check_only
class EnergyTable(TypedDict, total=False):
    """Count, sums, minimum and maximum of the energies priced; absent keys read as 0."""

    count: int
    sum_e: float
    sum_e2: float
    min_e: float
    max_e: float

@type_check_only
class LocalReductionScalars(TypedDict, total=False):
    """One process's summary without its structures; every key is optional when read."""

    rank: int
    world_size: int
    primary_recipe_index: int
    processed_chunks: int
    processed_candidates: int
    initial_offset: int
    next_offset: int
    has_more: bool
    exhaust_all: bool
    has_samples: bool
    local_e_min: float
    local_e_max: float
    local_best_candidate_index: int
    local_worst_candidate_index: int
    local_de_min_swap: float
    local_swap_count: int
    local_best_structure_present: bool
    local_worst_structure_present: bool
    local_energy_table: EnergyTable

@type_check_only
class LocalReduction(LocalReductionScalars, total=False):
    """One process's summary; in the dict its structures sit after local_swap_count."""

    local_best_structure: Structure
    local_worst_structure: Structure

@type_check_only
class GlobalReductionScalars(TypedDict):
    """The merge of the processes' summaries."""

    world_size: int
    contributing_ranks: int
    total_processed_candidates: int
    total_processed_chunks: int
    any_has_more: bool
    any_exhaust_all: bool
    has_samples: bool
    global_e_min: float
    global_e_max: float
    which_rank_global_e_min: int
    which_rank_global_e_max: int
    global_e_min_candidate_index: int
    global_e_max_candidate_index: int
    global_de_min_swap: float
    global_swap_count: int
    total_de_min_swap: float
    total_swap_count: int
    global_best_structure_present: bool
    global_worst_structure_present: bool
    primary_recipe_index: int
    primary_recipe_consistent: bool
    global_energy_table: EnergyTable

@type_check_only
class GlobalReduction(GlobalReductionScalars):
    """The merge with the structures, which sit after total_swap_count in the dict."""

    global_best_structure: Structure
    global_worst_structure: Structure

@type_check_only
class ProgressEvent(TypedDict):
    """What the progress callback is called with."""

    stage: str
    rank: int
    world_size: int
    processed_chunks: int
    processed_candidates: int
    next_offset: int
    available_count: int
    has_more: bool
    local_e_min: float
    local_e_max: float
    monitoring_index: int
    adaptive_stride: int
    active_stride: int
    secondary_recipe_index: int
    secondary_index: int
    secondary_jobsize: int
    elapsed_sec: float
    best_structure: Structure
    best_structure_present: bool

@type_check_only
class SearchSpaceEntry(_FromKind):
    """One recipe's share of the search space."""

    random_pickup: int
    random_pickup_trial: int
    unchanged_count: int
    assigned_counts: list[CompositionEntry]
    jobsize_u64: int
    jobsize_ld: float
    jobsize_saturated: bool
    first_candidate_indices: list[int]
    first_candidate_labels: list[str]
    candidate_count_log10: float

@type_check_only
class CandidateSnapshot(TypedDict):
    """An arrangement with its energy and label."""

    structure: Structure
    energy: float
    label: str

# Guide input.

@type_check_only
class RecipeSpec(_FromKindAlternatives):
    """Which kinds the sites of kind from may become; from_kind, when given, replaces from."""

    to: list[str]

@type_check_only
class ChargeEntry(TypedDict):
    """The charge of one kind."""

    kind: str
    oxidation: float

@type_check_only
class Charges(TypedDict):
    """The charge of every kind."""

    values: list[ChargeEntry]

@type_check_only
class Composition(TypedDict):
    """The target composition of the supercell."""

    entries: list[CompositionEntry]
    n_target_sites: int
    number_fixed_at: NotRequired[str]

@type_check_only
class WycEntry(TypedDict):
    """One labelled operation of a WYC file."""

    label: str
    matrix: _Matrix3x4

@type_check_only
class Symmetry(TypedDict, total=False):
    """Space group and the Wyckoff operations for adding ions; entries may be WYC file entries."""

    space_group: int
    wyc_operations: list[_Matrix3x4] | list[WycEntry]
    from_spglib: bool

@type_check_only
class GuideOptions(TypedDict, total=False):
    """Guide settings; a fixed_rg_find_factor of None or below 1 fixes no factor."""

    n_random_seeds: int
    shell_width: float
    wyc_identity_length: float
    abc_weights: _Vector3
    chop_level: float
    target_cpu_time_sec: int
    strict_no_added_sites: bool
    skip_rg_optimization: bool
    skip_ewald_evaluation: bool
    fixed_rg_find_factor: int | None

@type_check_only
class GuideInput(TypedDict):
    """A guide job; supercell_expansion None or absent lets the guide choose it."""

    structure: Structure
    composition: Composition
    charges: Charges
    recipes: list[RecipeSpec]
    symmetry: NotRequired[Symmetry]
    options: NotRequired[GuideOptions]
    supercell_expansion: NotRequired[list[int] | None]

# Search input.

@type_check_only
class SolveOptions(TypedDict, total=False):
    """Search settings; a negative running_index_delta is a time budget of that many seconds."""

    verbose: bool
    create_recipe_strict_mode: bool
    print_stablest_unstablest: bool
    running_index_delta: int
    running_index_monitor: int
    local_enumeration_offset: int
    local_enumeration_limit: int
    local_enumeration_max_chunks: int
    local_enumeration_stride: int
    enumeration_exhaust_all: bool
    enumeration_save_memory: bool
    mpi_adaptive_stride_sync: bool
    mpi_dynamic_chunking: bool
    mpi_chunk_min: int
    mpi_chunk_max: int
    mpi_scheduler_heartbeat: int
    adaptive_stride_override_9: int
    adaptive_stride_override_19: int
    adaptive_stride_scale_secondary: bool
    swap: bool
    max_swap: int
    swap_loop_enabled: bool
    swap_loop_mode: int
    swap_loop_seed_source: int
    swap_loop_starting_sites: list[Site]
    progress_include_best_structure: bool
    restart_recipe_filename: str
    progress_callback: Callable[[ProgressEvent], object] | None

@type_check_only
class RuntimeOptions(TypedDict, total=False):
    """Which process of how many this call is."""

    use_mpi: bool
    world_size: int
    rank: int

@type_check_only
class SolveInput(TypedDict, total=False):
    """The argument of solve."""

    ready: Required[ReadyModel]
    options: SolveOptions
    runtime: RuntimeOptions

@type_check_only
class RunInput(TypedDict, total=False):
    """The argument of run: a guide job and the options of its search."""

    guide: Required[GuideInput]
    solve: SolveOptions
    runtime: RuntimeOptions

# Guide, solve and run results.

@type_check_only
class ResolvedAssignment(_FromKind):
    """The kinds and counts that one recipe's sites were given."""

    assigned_counts: list[CompositionEntry]

@type_check_only
class GuideDiagnostics(TypedDict):
    """The guide's choices and its message lines."""

    n_atom_config: int
    supercell_expansion: list[int]
    rg_find_factor: int
    resolved_assignments: list[ResolvedAssignment]
    messages: list[str]

@type_check_only
class GuideResult(TypedDict):
    """The result of guide."""

    ready: ReadyModel
    diagnostics: GuideDiagnostics

@type_check_only
class SolveSummary(TypedDict):
    """Lowest and highest energies, the reference's time and the arrangements priced."""

    global_e_min: float
    global_e_max: float
    total_cpu_time: float
    global_count_total: int

@type_check_only
class RecipeRange(TypedDict):
    """Inclusive 0-based candidate offsets of one recipe."""

    recipe_index: int
    start: int
    end: int

@type_check_only
class WorkSlice(TypedDict):
    """This process's share of the primary candidates."""

    integer_job: bool
    primary_recipe_index: int
    world_size: int
    rank: int
    has_saturated_jobsize: bool
    recipe_ranges: list[RecipeRange]

@type_check_only
class FirstEnumeration(TypedDict):
    """The first candidate of the primary recipe."""

    recipe_index: int
    candidate_index: int
    candidate_indices: list[int]
    candidate_labels: list[str]

@type_check_only
class WindowCandidate(TypedDict):
    """One decoded candidate of a window."""

    candidate_index: int
    candidate_indices: list[int]
    candidate_labels: list[str]

@type_check_only
class PrimarySliceWindow(TypedDict):
    """The window of primary candidates the search walked last."""

    recipe_index: int
    start_index: int
    end_index: int
    available_count: int
    decoded_count: int
    requested_offset: int
    next_offset: int
    has_more: bool
    candidates: list[WindowCandidate]

@type_check_only
class SearchSpace(TypedDict):
    """The search space of a solve."""

    entries: list[SearchSpaceEntry]
    primary_recipe_index: int
    total_candidate_count_log10: float
    work_slice: WorkSlice
    first_enumeration: FirstEnumeration
    primary_slice_window: PrimarySliceWindow

@type_check_only
class WindowEntry(TypedDict):
    """One kept arrangement of the search."""

    candidate_index: int
    energy: float
    candidate_indices: list[int]
    candidate_labels: list[str]
    snapshot: CandidateSnapshot

@type_check_only
class WindowEvaluation(TypedDict):
    """The windows' merged extremes and the kept arrangements."""

    recipe_index: int
    local_e_min: float
    local_e_max: float
    local_best_candidate_index: int
    local_worst_candidate_index: int
    local_count_total: int
    entries: list[WindowEntry]

@type_check_only
class LocalEnumerationLoop(TypedDict):
    """How far this process's walk got."""

    initial_offset: int
    chunk_limit: int
    max_chunks: int
    exhaust_all: bool
    processed_chunks: int
    processed_candidates: int
    next_offset: int
    has_more: bool

@type_check_only
class SolveResult(TypedDict):
    """The result of solve."""

    summary: SolveSummary
    energy_table: EnergyTable
    search_space: SearchSpace
    window_evaluation: WindowEvaluation
    local_enumeration_loop: LocalEnumerationLoop
    local_reduction: LocalReduction
    best: CandidateSnapshot
    worst: CandidateSnapshot
    messages: list[str]

@type_check_only
class RunResult(TypedDict):
    """The result of run."""

    guide: GuideResult
    solve: SolveResult

# Readers.

@type_check_only
class GuiderRecipeLine(TypedDict):
    """One recipe line of a guider text file."""

    poscar_filename: str
    output_prefix: str
    space_group: int
    declared_n_recipe: int
    recipes: list[RecipeSpec]
    raw_line: str

@type_check_only
class GuiderSection(TypedDict):
    """A block of a guider text file up to its STOP line."""

    header: str
    lines: list[str]

@type_check_only
class GuiderScalarField(TypedDict):
    """A key and its value as the guider text file gives them."""

    key: str
    value: str

@type_check_only
class GuiderText(TypedDict):
    """A guider text file as read, before normalisation."""

    target_fractions: dict[str, float]
    number_fixed_at: str
    n_target_sites: int
    options: GuideOptions
    ion_list: dict[str, float]
    recipe_lines: list[GuiderRecipeLine]
    sections: list[GuiderSection]
    scalar_fields: list[GuiderScalarField]
    sh_header_for_orv: list[str]
    sh_header_for_vasp: list[str]
    unknown_lines: list[str]

@type_check_only
class WycFile(TypedDict):
    """A WYC file as read."""

    header_key: str
    declared_n_wyc: int
    entries: list[WycEntry]

@type_check_only
class NeighborKind(TypedDict):
    """A neighbour rule of an added kind."""

    kind: str
    doxidation: float
    dist_min: float
    dist_max: float

@type_check_only
class AddedKind(TypedDict):
    """A kind that the add-sites Monte Carlo places, with its neighbour rules."""

    kind: str
    n_added: int
    oxidation: float
    neighbor_kinds: list[NeighborKind]

@type_check_only
class AddSitesSpec(TypedDict):
    """An add-sites Monte Carlo file; present and n_add_kind are not read back."""

    present: NotRequired[bool]
    n_add_kind: NotRequired[int]
    add_meshes: _Vector3
    min_distance_between_added_sites: float
    n_monte_carlo: int
    monte_carlo_monitor_index: int
    added_kinds: list[AddedKind]

# Add-sites Monte Carlo.

@type_check_only
class AddSitesOptions(TypedDict, total=False):
    """Seed and Ewald settings of the add-sites Monte Carlo."""

    random_seed: int
    rg_find_factor: int
    chop_level: float

@type_check_only
class AddSitesResult(TypedDict):
    """The lowest-energy placement found."""

    success: bool
    best_structure: Structure
    best_energy: float
    accepted_trials: int
    attempted_trials: int
    log: list[str]

# Guide steps.

@type_check_only
class SupercellExpansion(TypedDict):
    """The repetitions of the parent cell along a, b and c."""

    expansion: list[int]
    expanded_n_atom_config: int
    log: list[str]

@type_check_only
class PrimitiveCellIon(TypedDict):
    """A kind of the parent cell and how many sites it has there."""

    kind: str
    n: int
    oxidation: NotRequired[float]

@type_check_only
class CellIonAllocation(TypedDict):
    """How many sites of one parent kind the supercell needs."""

    kind: str
    n_primitive: int
    oxidation: float
    need: int
    delta_need: int
    skipped_in_other_recipe: bool
    has_recipe: bool

@type_check_only
class AllocatedModification(TypedDict):
    """A row of an allocated recipe: number sites become kind to."""

    to: str
    oxidation: float
    number: int

@type_check_only
class FinalRecipe(_FromKind):
    """An allocated recipe; vac is the current count minus the need."""

    oxidation: float
    random_pickup: int
    random_pickup_trial: int
    vac: int
    modifications: list[AllocatedModification]

@type_check_only
class RecipeAllocation(TypedDict):
    """The result of compute_recipe_allocation."""

    cellions: list[CellIonAllocation]
    final_recipes: list[FinalRecipe]
    need_wyc: bool
    log: list[str]

@type_check_only
class AddIonsOptions(TypedDict, total=False):
    """Settings of the ion addition on Wyckoff orbits."""

    shell_width: float
    wyc_identity_length: float
    abc_weights: _Vector3
    n_random_seeds: int
    random_seed: int

@type_check_only
class AddedIonSite(TypedDict):
    """One added position, fractional and Cartesian."""

    fractional: _Vector3
    cartesian: _Vector3

@type_check_only
class AddedIons(TypedDict):
    """The result of compute_add_ions."""

    added_sites: list[AddedIonSite]
    chosen_random_seeds: list[_Vector3]
    neighbor_distance_max: float
    log: list[str]

# Writers.

@type_check_only
class ReadyFileOptions(TypedDict, total=False):
    """The job settings written into a ready file; the flags and chop_level are ints."""

    target_cpu_time_sec: int
    running_index_delta: int
    chop_level: int
    verbose: int
    create_recipe_strict_mode: int
    print_stablest_unstablest: int
    running_index_monitor: int
    swap: int
    max_swap: int
    restart_recipe_filename: str
    n_energy_table_line: int
    energy_table_default_line: str
    output_prefix_suffix: str

# Search space and decoding.

@type_check_only
class DecodedAssignment(TypedDict):
    """The kind index and the kind of every position of a recipe's candidate."""

    indices: list[int]
    labels: list[str]

@type_check_only
class SearchSpaceAnalysis(TypedDict):
    """The result of analyze_search_space."""

    total_candidate_count_log10: float
    primary_recipe_index: int
    entries: list[SearchSpaceEntry]

# Energy probes.

@type_check_only
class SwapProbe(TypedDict):
    """Energies around one exchange of two parent-cell sites."""

    before: float
    delta: float
    after: float
    predicted_after: float
    before_point: float
    after_point: float
    point_delta: float
    recip_delta: float
    before_recip: float
    after_recip: float
    before_total: float
    after_total: float
    cache_stats: SwapProbeCacheStatistics

@type_check_only
class SiteUpdateProbe(TypedDict):
    """Energies around new charges on some parent-cell sites."""

    before_total: float
    delta: float
    predicted_after_total: float
    after_total: float
    committed_total: float
    abs_error: float
    commit_abs_error: float
    cache_stats: CacheStatistics

# Swap loops.

@type_check_only
class SiteGroup(TypedDict):
    """Sites that exchange among themselves and the kinds they may take."""

    name: str
    source_kind: str
    allowed: list[str]
    site_indices: NotRequired[list[int]]

@type_check_only
class ElementCharge(TypedDict):
    """The charge of a kind wherever it sits."""

    kind: str
    oxidation: float

@type_check_only
class SiteCharge(TypedDict):
    """The charge of a kind on the sites of one group."""

    kind: str
    site_group: str
    oxidation: float

@type_check_only
class GeneralizedSwapOptions(TypedDict, total=False):
    """Settings of the generalised swap loop; seed is 0 to 2**32 - 1."""

    number_starts: int
    start_index_offset: int
    start_index_stride: int
    max_steps_per_start: int
    random_shuffle_steps: int
    rg_find_factor: int
    chop_level: float
    improvement_tol: float
    time_budget_sec: float
    seed: int
    site_groups: list[SiteGroup]
    element_charges: list[ElementCharge]
    site_charges: list[SiteCharge]

@type_check_only
class GeneralizedSwapStart(TypedDict):
    """One start of the generalised swap loop."""

    start_index: int
    initial_energy: float
    final_energy: float
    accepted_moves: int
    stopped_by_time_budget: bool

@type_check_only
class AcceptedMove(TypedDict):
    """One exchange that the generalised swap loop committed."""

    start_index: int
    step: int
    site_a: int
    site_b: int
    group_a: str
    group_b: str
    kind_a_before: str
    kind_b_before: str
    denrg: float
    energy_after: float

@type_check_only
class GeneralizedSwapResult(TypedDict):
    """The result of compute_generalized_swap_loop."""

    best_structure: Structure
    initial_energy: float
    best_energy: float
    starts_evaluated: int
    accepted_moves: int
    stopped_by_no_improvement: bool
    group_by_site: list[str]
    cache_stats: CacheStatistics
    starts: list[GeneralizedSwapStart]
    accepted: list[AcceptedMove]
    log: list[str]

@type_check_only
class SwapLoopOptions(TypedDict, total=False):
    """Settings of the pairwise swap loop; mode 1 is best improvement, 2 first improvement."""

    mode: int
    max_swap: int
    rg_find_factor: int
    chop_level: float
    starting_sites: list[Site]

@type_check_only
class SwapRecord(TypedDict):
    """One exchange that the pairwise swap loop committed."""

    round: int
    recipe_index: int
    site_a_supercell_index: int
    site_b_supercell_index: int
    kind_a_before: str
    kind_b_before: str
    energy_after: float
    denrg: float

@type_check_only
class SwapLoopResult(TypedDict):
    """The result of compute_swap_loop; its sites list oxidation right after kind."""

    final_structure: Structure
    initial_total_energy: float
    final_total_energy: float
    de_min_swap: float
    swap_count: int
    stopped_by_max_swap: bool
    stopped_by_no_improvement: bool
    cache_stats: CacheStatistics
    committed_swaps: list[SwapRecord]
    log: list[str]

# The functions, in the module's order. Those whose argument pybind11 leaves unnamed (arg0) take
# it by position only.

def guide(arg0: GuideInput, /) -> GuideResult:
    """Run the guide pipeline on a guide job and return its ready model and diagnostics."""

def solve(arg0: SolveInput, /) -> SolveResult:
    """Search the arrangements of a ready model and return their energies."""

def run(arg0: RunInput, /) -> RunResult:
    """Guide a job and search its ready model in one call."""

def parse_guider_text_file(arg0: str, /) -> GuiderText:
    """Read a guider text file as it stands, without normalising it."""

def parse_add_sites_monte_carlo_spec(arg0: str, /) -> AddSitesSpec:
    """Read an add-sites Monte Carlo file."""

def run_add_sites_monte_carlo(
    structure: Structure, spec: AddSitesSpec, options: AddSitesOptions = ...
) -> AddSitesResult:
    """Place new sites into a structure by seeded random trials and keep the lowest energy."""

def parse_guider_text_to_guide_input(guider_path: str, base_dir: str = "") -> GuideInput:
    """Read a guider text file and its POSCAR file into a guide job."""

def parse_guider_text_to_run_input(guider_path: str, base_dir: str = "") -> RunInput:
    """Read a guider text file and its POSCAR file into a run input with default options."""

def compute_supercell_expansion(
    lattice: Lattice, n_atom_config: int, n_target_sites: int
) -> SupercellExpansion:
    """Choose how often the parent cell repeats so that the supercell holds about n sites."""

def compute_recipe_allocation(
    primitive_cellions: list[PrimitiveCellIon],
    target_counts: list[CompositionEntry],
    supercell_exp: int,
    strict_no_added_sites: bool,
    recipes: list[RecipeSpec],
    charges: Charges,
) -> RecipeAllocation:
    """Allocate the recipes' site counts for a target composition."""

def write_ready_file_text(ready: ReadyModel, options: ReadyFileOptions = ...) -> str:
    """Render a ready model as ready-file text."""

def write_poscar_text(ready: ReadyModel) -> str:
    """Render a ready model's parent cell as POSCAR text."""

def decode_candidate_assignment(recipe: Recipe, index: int) -> DecodedAssignment:
    """Decode the 1-based candidate index of one recipe into its arrangement."""

def decode_candidate_assignment_ld(recipe: Recipe, index: float) -> DecodedAssignment:
    """Decode a candidate index given as a float, for counts past 2**64."""

def parse_wyc_file(path: str) -> WycFile:
    """Read a WYC file of labelled symmetry operations."""

def compute_add_ions(
    lattice: Lattice,
    existing_fractional: list[_Vector3],
    wyc_operations: list[_Matrix3x4],
    n_to_add: int,
    options: AddIonsOptions = ...,
) -> AddedIons:
    """Add n_to_add positions on Wyckoff orbits of the given operations."""

def parse_wyc_file_to_symmetry_model(path: str, space_group: int) -> Symmetry:
    """Read a WYC file into the symmetry part of a guide job."""

def combine_local_reductions(inputs: list[LocalReduction]) -> GlobalReduction:
    """Merge the processes' summaries of one job, structures included."""

def extract_local_reduction_scalars(
    summary: LocalReduction | LocalReductionScalars,
) -> LocalReductionScalars:
    """A process's summary without its structures, which it does not read."""

def combine_local_reduction_scalars(
    inputs: list[LocalReductionScalars] | list[LocalReduction],
) -> GlobalReductionScalars:
    """Merge the processes' summaries of one job, leaving out any structures they hold."""

def probe_swap_real_delta(
    ready: ReadyModel, site_a: int, site_b: int, rg_find_factor: int = 1, chop_level: float = 8.0
) -> SwapProbe:
    """Price the exchange of two parent-cell sites through the energy cache and in full."""

def probe_site_update_delta(
    ready: ReadyModel,
    changed_indices: Iterable[int],
    new_oxidations: Iterable[float],
    new_kinds: Iterable[str] = ...,
    rg_find_factor: int = 1,
    chop_level: float = 8.0,
) -> SiteUpdateProbe:
    """Price new charges, and kinds, on some parent-cell sites through the cache and in full."""

def analyze_search_space(ready: ReadyModel) -> SearchSpaceAnalysis:
    """Count the candidates of every recipe of a ready model."""

def compute_generalized_swap_loop(
    ready: ReadyModel, options: GeneralizedSwapOptions = ...
) -> GeneralizedSwapResult:
    """Lower the energy by exchanges within site groups from several starts."""

def compute_swap_loop(ready: ReadyModel, options: SwapLoopOptions = ...) -> SwapLoopResult:
    """Lower the energy by pairwise exchanges of the recipes' sites."""
