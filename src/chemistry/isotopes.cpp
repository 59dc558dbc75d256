// The isotope table: the stable isotopes of the organic elements and the
// labels of tracer and radiopharmaceutical chemistry. Masses as the
// reference toolkit reports them, so that weights agree to the last digit.
#include "chemistry/isotopes.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace pirovex::chemistry {

namespace {

struct Isotope {
  std::uint8_t atomic_number;
  std::uint16_t mass_number;
  double mass;
};

// Sorted by atomic number, then mass number.
constexpr std::array<Isotope, 61> isotopes{{
    {1, 1, 1.007825032},    {1, 2, 2.014101778},    {1, 3, 3.016049278},    {5, 10, 10.012937},
    {5, 11, 11.0093054},    {6, 11, 11.0114336},    {6, 12, 12.0},          {6, 13, 13.00335484},
    {6, 14, 14.00324199},   {7, 13, 13.00573861},   {7, 14, 14.003074},     {7, 15, 15.0001089},
    {7, 16, 16.0061017},    {8, 15, 15.0030656},    {8, 16, 15.99491462},   {8, 17, 16.9991317},
    {8, 18, 17.999161},     {9, 18, 18.000938},     {9, 19, 18.99840322},   {11, 22, 21.9944364},
    {11, 24, 23.99096278},  {15, 31, 30.97376163},  {15, 32, 31.97390727},  {15, 33, 32.9717255},
    {16, 32, 31.972071},    {16, 34, 33.9678669},   {16, 35, 34.96903216},  {17, 35, 34.96885268},
    {17, 36, 35.96830698},  {17, 37, 36.96590259},  {19, 42, 41.96240281},  {20, 45, 44.9561866},
    {24, 51, 50.9447674},   {26, 59, 58.9348755},   {27, 57, 56.9362914},   {27, 60, 59.9338171},
    {29, 64, 63.9297642},   {31, 67, 66.9282017},   {31, 68, 67.9279801},   {34, 75, 74.9225234},
    {35, 76, 75.924541},    {35, 77, 76.921379},    {35, 79, 78.9183371},   {35, 81, 80.9162906},
    {35, 82, 81.9168041},   {38, 89, 88.9074507},   {39, 90, 89.9071519},   {40, 89, 88.90889},
    {43, 99, 98.9062547},   {49, 111, 110.905103},  {53, 123, 122.905589},  {53, 124, 123.9062099},
    {53, 125, 124.9046302}, {53, 127, 126.904473},  {53, 131, 130.9061246}, {54, 133, 132.9059107},
    {71, 177, 176.9437581}, {81, 201, 200.970819},  {92, 235, 235.0439299}, {92, 238, 238.0507882},
    {98, 249, 249.0748535},
}};

constexpr bool sorted_by_nucleus() {
  return std::ranges::is_sorted(isotopes, {}, [](const Isotope& isotope) {
    return std::pair(isotope.atomic_number, isotope.mass_number);
  });
}
static_assert(sorted_by_nucleus());

}  // namespace

double isotope_mass(std::uint8_t atomic_number, std::uint16_t mass_number) {
  const auto found = std::ranges::lower_bound(isotopes, std::pair(atomic_number, mass_number), {},
                                               [](const Isotope& isotope) {
                                                 return std::pair(isotope.atomic_number, isotope.mass_number);
                                               });
  if (found != isotopes.end() && found->atomic_number == atomic_number && found->mass_number == mass_number) {
    return found->mass;
  }
  return mass_number;
}

}  // namespace pirovex::chemistry
