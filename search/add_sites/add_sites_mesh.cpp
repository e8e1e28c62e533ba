#include "search/add_sites/add_sites_mesh.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/input_checks.hpp"

namespace orv::solve_steps {
inline namespace add_sites {

namespace {

const char* const kMeshRangeMessage = "AddMeshes values must be in (0, 1]";

// One draw covers lists of up to 2^32 entries.
constexpr std::uint64_t kMaxDrawnPoints = std::uint64_t{1} << 32;
// A point takes three coordinates and one order entry.
constexpr std::uint64_t kBytesPerPoint = 3 * sizeof(Real) + sizeof(std::uint64_t);

std::string point_count_text(Real count) {
    if (count < 18446744073709551616.0L) {
        return std::to_string(static_cast<std::uint64_t>(count));
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.6Lg", count);
    return text;
}

std::string too_many_points_message(Real count, std::uint64_t limit) {
    return "add-sites Monte Carlo: the mesh has " + point_count_text(count) +
           " candidate points, more than the limit of " + std::to_string(limit);
}

} // namespace

void check_add_meshes(const std::array<Real, 3>& meshes) {
    for (const Real mesh : meshes) {
        if (!(mesh > 0 && mesh <= 1)) {
            throw std::runtime_error(kMeshRangeMessage);
        }
    }
}

Real mesh_axis_points(Real mesh) {
    return std::max(std::floor(1 / mesh + 1e-12L), Real{1});
}

// At most 2^32 points, the reach of one draw per position, and no more than a quarter of the
// physical memory at 3 float80 + 1 uint64 per point.
std::uint64_t max_mesh_points() {
    std::uint64_t limit = kMaxDrawnPoints;
    if (const std::uint64_t physical = physical_memory_bytes(); physical > 0) {
        limit = std::min(limit, physical / 4 / kBytesPerPoint);
    }
    return limit;
}

std::vector<std::array<Real, 3>> mesh_points(const std::array<Real, 3>& meshes) {
    const std::array<Real, 3> counts{mesh_axis_points(meshes[0]), mesh_axis_points(meshes[1]),
                                     mesh_axis_points(meshes[2])};
    // Exact while it is below 2^64; far above the limit past that, and infinite at worst.
    const Real total = (counts[0] * counts[1]) * counts[2];
    const std::uint64_t limit = max_mesh_points();
    if (!(total <= static_cast<Real>(limit))) {
        throw std::runtime_error(too_many_points_message(total, limit));
    }
    // Each axis may pass int32 while the product stays within the limit.
    const auto na = static_cast<std::uint64_t>(counts[0]);
    const auto nb = static_cast<std::uint64_t>(counts[1]);
    const auto nc = static_cast<std::uint64_t>(counts[2]);
    std::vector<std::array<Real, 3>> points;
    points.reserve(static_cast<std::size_t>(na * nb * nc));
    for (std::uint64_t i = 0; i < na; ++i) {
        for (std::uint64_t j = 0; j < nb; ++j) {
            for (std::uint64_t k = 0; k < nc; ++k) {
                points.push_back({static_cast<Real>(i) * meshes[0],
                                  static_cast<Real>(j) * meshes[1],
                                  static_cast<Real>(k) * meshes[2]});
            }
        }
    }
    return points;
}

std::uint32_t uniform_draw(AddSitesRandom& random, std::uint32_t d) {
    const std::uint32_t mask =
        static_cast<std::uint32_t>((std::uint64_t{1} << std::bit_width(d)) - 1);
    for (;;) {
        const auto value = static_cast<std::uint32_t>(random()) & mask;
        if (value <= d) {
            return value;
        }
    }
}

void shuffle_order(std::vector<std::uint64_t>& order, AddSitesRandom& random) {
    const std::size_t size = order.size();
    for (std::size_t p = 0; p + 1 < size; ++p) {
        const std::uint32_t r = uniform_draw(random, static_cast<std::uint32_t>(size - 1 - p));
        if (r != 0) {
            std::swap(order[p], order[p + r]);
        }
    }
}

} // namespace add_sites
} // namespace orv::solve_steps
