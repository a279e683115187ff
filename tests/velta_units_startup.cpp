/* Start-up reports the record sizes and the model units of the fixture
 * parameter file, once, from task 0, in the start-up order. */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

std::string format_energy_line(const char *text, double temp)
{
  /* 3 k T / (2 mu m_p) for neutral primordial gas */
  double mu = 4 / (1 + 3 * 0.752);
  double u = 1.5 * 1.38066e-16 * temp / (mu * 1.6726e-24);
  char line[200];
  snprintf(line, sizeof line, text, temp, u);
  return line;
}

TEST(VeltaUnitsStartup, ReportsSizesAndModelUnits)
{
  for(int ntask : {1, 3})
    {
      SCOPED_TRACE(ntask);
      std::string dir = make_scratch_dir("velta_startup");
      std::filesystem::create_directories(dir + "/output");
      Lines lines = short_run_parameters("output");
      set_parameter(lines, "EOS_Cool_TempNorm_K", "9000");
      write_parameter_file(dir + "/param.txt", lines);
      write_fixture_ics(MAKE_ICS, dir, lines);
      ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      ASSERT_EQ(r.status, 0) << r.output;

      const std::string expected[] = {
          "Size of particle structure       296  [bytes]\n",
          "\nSize of sph particle structure   504  [bytes]\n",
          "\nSize of star particle structure 384  [bytes]\n\n",
          "\nSize of BH particle structure    256  [bytes]\n\n",
          format_energy_line("EOS normalisation temperature is  %e K, converted to internal energy %e\n", 8000),
          format_energy_line("Cooling EOS normalisation temp is  %e K, converted to internal energy %e\n", 9000),
          "The Jeans mass (assuming a neutral, primordial gas) at the EOS threshold is",
          "Chemistry initialized.\n",
          " Stellar Feedback mode is THERMAL",
      };
      /* each text is looked for line by line, since other tasks' lines may
       * stand between; its first line, which the output holds once, places
       * it in the order */
      size_t pos = 0;
      for(const std::string &s : expected)
        {
          EXPECT_TRUE(has_lines(r.output, s)) << r.output;
          size_t begin = s.find_first_not_of('\n'), end = s.find('\n', begin);
          std::string first = s.substr(begin, end == std::string::npos ? end : end + 1 - begin);
          EXPECT_EQ(count_occurrences(r.output, first), 1) << s;
          size_t found = r.output.find(first);
          EXPECT_TRUE(found != std::string::npos && found >= pos) << "out of order: " << s << "\n" << r.output;
          if(found != std::string::npos)
            pos = found;
        }
    }
}

}  // namespace
