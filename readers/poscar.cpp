/*
 * Reads a POSCAR file into a StructureModel whose sites are fractional on return, whichever mode
 * the file uses. Lines are taken by position: title, scale, three vectors, species, counts, mode
 * and coordinates, with an optional selective line that shifts the last two by one. The form of
 * the file is checked first and finiteness after it. Cartesian sites are then scaled and converted
 * with the scaled lattice, and a last pass tests the resulting coordinates.
 */
#include "readers/poscar.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "model/geometry.hpp"
#include "model/input_checks.hpp"
#include "readers/text.hpp"

namespace orv::adapter {

namespace {

std::runtime_error poscar_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + path);
}

std::runtime_error open_failure(const std::string& path) {
    return poscar_error("Could not open POSCAR file: ", path);
}
std::runtime_error too_short(const std::string& path) {
    return poscar_error("POSCAR is too short: ", path);
}
std::runtime_error empty_scale(const std::string& path) {
    return poscar_error("POSCAR scale line is empty: ", path);
}
std::runtime_error zero_scale(const std::string& path) {
    return poscar_error("POSCAR scale is zero: ", path);
}
std::runtime_error volume_scale_without_volume(const std::string& path) {
    return poscar_error("POSCAR negative scale (a cell volume) needs a lattice with a finite, "
                        "non-zero volume: ",
                        path);
}
std::runtime_error vector_too_short(const std::string& label) {
    return std::runtime_error("POSCAR " + label + " must have at least 3 numeric values");
}
std::runtime_error species_count_mismatch(const std::string& path) {
    return poscar_error("Species/count mismatch in POSCAR: ", path);
}
std::runtime_error negative_count(const std::string& path) {
    return poscar_error("POSCAR has a negative species count: ", path);
}
std::runtime_error ended_after_selective(const std::string& path) {
    return poscar_error("POSCAR ended after Selective dynamics line: ", path);
}
std::runtime_error unknown_mode(const std::string& mode) {
    return std::runtime_error("Unknown coordinate mode in POSCAR: " + mode);
}
std::runtime_error too_few_coordinate_lines(const std::string& path) {
    return poscar_error("POSCAR has fewer coordinate lines than expected: ", path);
}
std::runtime_error malformed_coordinate_line(const std::string& path) {
    return poscar_error("Malformed coordinate line in POSCAR: ", path);
}
std::runtime_error cartesian_without_volume(const std::string& path) {
    return poscar_error("POSCAR Cartesian coordinates need a lattice with a finite, non-zero "
                        "volume: ",
                        path);
}

// NaN and infinity fail as well as zero. A negative value passes: it belongs to a left-handed set
// of vectors, which still spans a cell.
bool has_volume(Real volume) {
    return std::isfinite(volume) && volume != 0;
}

Vec3 scaled(const Vec3& v, Real factor) {
    return {factor * v[0], factor * v[1], factor * v[2]};
}

// VASP reads a negative scale as the cell volume: the factor that gives the lattice that volume.
Real lattice_factor(Real scale, const Lattice& unscaled, const std::string& path) {
    // A NaN scale fails both this test and the next and yields a NaN factor, which the finiteness
    // checks in parse_poscar_file then report.
    if (scale == 0) {
        throw zero_scale(path);
    }
    if (scale > 0) {
        return scale;
    }
    // The absolute value is needed because the triple product is negative for left-handed vectors.
    const Real volume = std::fabs(triple_product(unscaled));
    if (!has_volume(volume)) {
        throw volume_scale_without_volume(path);
    }
    // A scale of -64 with vectors that span a volume of 8 gives cbrt(64 / 8) = 2, and the scaled
    // cell then has the volume 8 * 2 * 2 * 2 = 64.
    return std::cbrt(-scale / volume);
}

void cartesian_to_fractional(const Lattice& cell, std::vector<StructureSite>& sites,
                             const std::string& path) {
    // The sites are changed in place, so this test comes before the first of them is touched. The
    // cell passed in must already be scaled, and so must the positions.
    if (!has_volume(triple_product(cell))) {
        throw cartesian_without_volume(path);
    }
    for (StructureSite& site : sites) {
        const Vec3 f = to_fractional(cell, {site.x, site.y, site.z});
        site.x = f[0];
        site.y = f[1];
        site.z = f[2];
    }
}

} // namespace

std::array<Real, 3> read_lattice_vector(const std::string& line, const std::string& label) {
    const std::vector<std::string> tokens = split_whitespace(line);
    // Tokens after the third are ignored. The label serves only to name the vector in the error
    // text.
    if (tokens.size() < 3) {
        throw vector_too_short(label);
    }
    return {std::stold(tokens[0]), std::stold(tokens[1]), std::stold(tokens[2])};
}

StructureModel parse_poscar_file(const std::string& path, const ReadPoll& poll) {
    const std::optional<std::vector<std::string>> read = read_file_lines(path, poll);
    if (!read) {
        throw open_failure(path);
    }
    const std::vector<std::string>& lines = *read;
    // Eight lines reach through index 7, the mode line, so the fixed indices up to there are in
    // range. The coordinate lines get their own check once the counts are known.
    if (lines.size() < 8) {
        throw too_short(path);
    }
    StructureModel structure;
    structure.title = trim_whitespace(lines[0]);

    const std::vector<std::string> scale_tokens = split_whitespace(lines[1]);
    if (scale_tokens.empty()) {
        throw empty_scale(path);
    }
    const Real scale = std::stold(scale_tokens[0]);
    Lattice unscaled;
    unscaled.a = read_lattice_vector(lines[2], "vec_a");
    unscaled.b = read_lattice_vector(lines[3], "vec_b");
    unscaled.c = read_lattice_vector(lines[4], "vec_c");
    // Uses the vectors as written, because a negative scale is resolved against their unscaled
    // volume.
    const Real factor = lattice_factor(scale, unscaled, path);
    structure.lattice.a = scaled(unscaled.a, factor);
    structure.lattice.b = scaled(unscaled.b, factor);
    structure.lattice.c = scaled(unscaled.c, factor);

    const std::vector<std::string> species = split_whitespace(lines[5]);
    const std::vector<std::string> count_tokens = split_whitespace(lines[6]);
    // The equal sizes also let the site loop below index counts by species.
    if (species.size() != count_tokens.size()) {
        throw species_count_mismatch(path);
    }
    std::vector<std::int32_t> counts;
    counts.reserve(count_tokens.size());
    for (const std::string& token : count_tokens) {
        counts.push_back(std::stoi(token));
    }
    for (const std::int32_t n : counts) {
        // A negative count would shrink the line check below and let the walk run off the file.
        if (n < 0) {
            throw negative_count(path);
        }
    }

    // Line indices from here on count from 0.
    std::string mode = trim_whitespace(lines[7]);
    std::size_t first = 8;
    // Only the first letter decides. The line then moves the mode to index 8 and the coordinates
    // to index 9; any flags after the three coordinates are not read.
    if (!mode.empty() && (mode[0] == 's' || mode[0] == 'S')) {
        if (lines.size() < 9) {
            throw ended_after_selective(path);
        }
        mode = trim_whitespace(lines[8]);
        first = 9;
    }
    // A blank mode line gives '\0' instead of reading mode[0], and so ends as an unknown mode.
    const char m = mode.empty() ? '\0' : mode[0];
    if (m == 'C' || m == 'c') {
        structure.fractional_coordinates = false;
    } else if (m == 'D' || m == 'd') {
        structure.fractional_coordinates = true;
    } else {
        throw unknown_mode(mode);
    }

    // 64 bits: the sum of several int32 counts may pass the int32 range.
    std::uint64_t n_sites = 0;
    for (const std::int32_t n : counts) {
        n_sites += static_cast<std::uint64_t>(n);
    }
    // The subtraction cannot wrap, as the size was checked to be at least first. This test also
    // keeps lines[next++] in range and stops an absurd count before the reserve below. Lines
    // beyond the expected number are ignored.
    if (lines.size() - first < n_sites) {
        throw too_few_coordinate_lines(path);
    }
    structure.sites.reserve(static_cast<std::size_t>(n_sites));
    std::size_t next = first;
    // The coordinate lines are shared out in species order: with species "Na Cl" and counts "2 1",
    // the first two lines are Na and the third is Cl.
    for (std::size_t s = 0; s < species.size(); ++s) {
        for (std::int32_t k = 0; k < counts[s]; ++k) {
            const std::vector<std::string> tokens = split_whitespace(lines[next++]);
            if (tokens.size() < 3) {
                throw malformed_coordinate_line(path);
            }
            structure.sites.push_back({species[s], std::stold(tokens[0]), std::stold(tokens[1]),
                                       std::stold(tokens[2]), 0});
        }
    }

    // After every check of the file's form, so that each of those keeps its message.
    const std::string in = " in " + path;
    require_finite(scale, "POSCAR scale" + in);
    const char* const labels[3] = {"vec_a", "vec_b", "vec_c"};
    const Vec3* const vectors[3] = {&unscaled.a, &unscaled.b, &unscaled.c};
    const Vec3* const lattice[3] = {&structure.lattice.a, &structure.lattice.b,
                                    &structure.lattice.c};
    // The vectors are tested both as read and scaled, since a finite vector times a finite factor
    // can still overflow to infinity.
    for (int v = 0; v < 3; ++v) {
        require_finite(*vectors[v], std::string("POSCAR ") + labels[v] + in);
        require_finite(*lattice[v], std::string("POSCAR ") + labels[v] + " times the scale" + in);
    }

    if (!structure.fractional_coordinates) {
        // As VASP does: Cartesian positions carry the same scale as the lattice.
        for (StructureSite& site : structure.sites) {
            // Uses factor and not scale, because for a negative scale the two differ.
            site.x *= factor;
            site.y *= factor;
            site.z *= factor;
        }
        cartesian_to_fractional(structure.lattice, structure.sites, path);
        // Set once the sites are converted, so the flag agrees with the stored coordinates.
        structure.fractional_coordinates = true;
    }
    // Sites take the coordinate lines one each, in order, from the first.
    for (std::size_t k = 0; k < structure.sites.size(); ++k) {
        const StructureSite& site = structure.sites[k];
        for (const Real x : {site.x, site.y, site.z}) {
            if (!std::isfinite(x)) {
                throw std::runtime_error(non_finite_message("POSCAR coordinate line " +
                                                                std::to_string(first + k + 1) + in,
                                                            "component", x));
            }
        }
    }
    return structure;
}

} // namespace orv::adapter
