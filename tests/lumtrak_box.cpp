/* The clumpy box of the subhalo-finder run tests (lumtrak_box.h). */
#include "lumtrak_box.h"

#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <vector>

namespace {

constexpr double BOX = 12.5, OMEGA0 = 0.307;

struct particle {
  std::array<double, 3> x, v;
  double m;
};

/* n particles in a Gaussian blob about centre (wrapped into the box), with
 * a Gaussian velocity spread about a bulk velocity */
void blob(std::vector<particle> &out, std::mt19937_64 &rng, const std::array<double, 3> &centre, double sigma,
          int n, double m, const std::array<double, 3> &bulk, double vsigma)
{
  std::normal_distribution<double> gauss(0.0, 1.0);
  for(int i = 0; i < n; i++)
    {
      particle p;
      for(int k = 0; k < 3; k++)
        {
          p.x[k] = fmod(centre[k] + sigma * gauss(rng) + 2 * BOX, BOX);
          p.v[k] = bulk[k] + vsigma * gauss(rng);
        }
      p.m = m * (0.8 + 0.4 * std::uniform_real_distribution<double>(0, 1)(rng));
      out.push_back(p);
    }
}

}  // namespace

/* the initial conditions: types 1 to 5, every particle with its own mass */
std::string clumpy_box_description(double a_snap, double drift)
{
  std::mt19937_64 rng(2026121534);
  std::uniform_real_distribution<double> uni(0.0, BOX);

  /* the mass of a box at the mean matter density, over about 1200 particles */
  const double unit_time = 3.085678e24 / 1e5;
  const double g = 6.672e-8 * 1.989e43 * unit_time * unit_time / pow(3.085678e24, 3);
  const double hubble = 3.2407789e-18 * unit_time;
  const double m = OMEGA0 * 3 * hubble * hubble / (8 * M_PI * g) * BOX * BOX * BOX / 1200.0;
  /* velocity variable of the file: peculiar velocity / sqrt(a); about a
   * third of the circular velocity of a clump of 300 particles at 0.1 */
  const double vc = sqrt(g * 300 * m / (0.1 * a_snap));
  const double vfile = 0.3 * vc / sqrt(a_snap);
  const std::array<double, 3> rest = {0, 0, 0};

  std::vector<particle> type[6];
  /* background */
  for(int i = 0; i < 220; i++)
    type[1].push_back({{uni(rng), uni(rng), uni(rng)}, {0, 0, 0}, m});
  /* group A: a host with one dense satellite */
  blob(type[1], rng, {3.0, 4.0, 5.0}, 0.12, 260, m, rest, vfile);
  blob(type[1], rng, {3.3, 4.1, 4.9}, 0.025, 70, m, {0.5 * vfile, -0.3 * vfile, 0}, 0.3 * vfile);
  blob(type[4], rng, {3.0, 4.0, 5.0}, 0.04, 40, 0.3 * m, rest, vfile);
  blob(type[4], rng, {3.3, 4.1, 4.9}, 0.01, 15, 0.3 * m, {0.5 * vfile, -0.3 * vfile, 0}, 0.3 * vfile);
  blob(type[5], rng, {3.0, 4.0, 5.0}, 0.01, 1, 0.05 * m, rest, 0.2 * vfile);
  /* group B: a host with two satellites, low-resolution particles around it */
  blob(type[1], rng, {9.0, 2.5, 7.5}, 0.1, 200, m, rest, vfile);
  blob(type[1], rng, {8.75, 2.6, 7.45}, 0.02, 50, m, {0, 0.4 * vfile, 0}, 0.25 * vfile);
  blob(type[1], rng, {9.2, 2.3, 7.7}, 0.02, 45, m, {-0.4 * vfile, 0, 0.2 * vfile}, 0.25 * vfile);
  blob(type[4], rng, {9.0, 2.5, 7.5}, 0.03, 30, 0.3 * m, rest, vfile);
  blob(type[5], rng, {9.0, 2.5, 7.5}, 0.01, 1, 0.05 * m, rest, 0.2 * vfile);
  blob(type[2], rng, {9.0, 2.5, 7.5}, 0.6, 14, 3 * m, rest, 0.5 * vfile);
  blob(type[3], rng, {9.0, 2.5, 7.5}, 0.8, 10, 5 * m, rest, 0.5 * vfile);
  /* group C: one clump across a corner of the box, with stars */
  blob(type[1], rng, {0.03, 12.45, 0.05}, 0.08, 130, m, rest, 0.8 * vfile);
  blob(type[4], rng, {0.03, 12.45, 0.05}, 0.03, 12, 0.3 * m, rest, 0.8 * vfile);
  /* group D: a clump so hot that nothing in it stays bound, no subhalo */
  blob(type[1], rng, {6.0, 10.0, 2.0}, 0.05, 45, m, rest, 30 * vfile);
  /* low-resolution particles far from every group */
  for(int i = 0; i < 6; i++)
    type[2 + i % 2].push_back({{6.0 + 0.1 * i, 8.0, 11.0 - 0.2 * i}, {0, 0, 0}, 4 * m});

  /* the whole box at the mean matter density */
  double total = 0;
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      total += p.m;
  for(int t = 1; t < 6; t++)
    for(particle &p : type[t])
      p.m *= 1200.0 * m / total;

  std::ostringstream d;
  d.precision(12);
  d << "time " << a_snap << "\nbox " << BOX << "\nomega0 " << OMEGA0
    << "\nomegalambda 0.693\nomegabaryon 0.0482519\nhubble 0.6777\nflag_ic_info 0\n";
  d << "masstable 0 0 0 0 0 0\ncounts 0";
  for(int t = 1; t < 6; t++)
    d << " " << type[t].size();
  d << "\nblock POS_ Coordinates f4 3 1,2,3,4,5\n";
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      d << p.x[0] << " " << p.x[1] << " " << p.x[2] << "\n";
  d << "block VEL_ Velocity f4 3 1,2,3,4,5\n";
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      d << p.v[0] + drift * vfile << " " << p.v[1] - 0.5 * drift * vfile << " " << p.v[2] + 0.25 * drift * vfile
        << "\n";
  d << "block ID__ ParticleIDs u8 1 1,2,3,4,5\n";
  unsigned long long id = 1;
  for(int t = 1; t < 6; t++)
    for(size_t i = 0; i < type[t].size(); i++)
      d << id++ << "\n";
  d << "block MASS Mass f4 1 1,2,3,4,5\n";
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      d << p.m << "\n";
  return d.str();
}

