# The isolated mesh of the high-resolution region and the long-range entry
# points.  With 3 tasks the mesh planes are unequal in number.
pcx_add_mpi_test(pm_isolated_region SOURCES pm_isolated_region.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(pm_isolated_force SOURCES pm_isolated_force.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(pm_longrange_force SOURCES pm_longrange_force.cpp NPROCS 1 2 3 4)

pcx_add_driver(pm_longrange_driver drivers/pm_longrange_driver.cpp)
pcx_add_process_test(pm_longrange_runs SOURCES pm_longrange_runs.cpp DEPENDS pm_longrange_driver)
target_compile_definitions(pm_longrange_runs PRIVATE DRIVER="$<TARGET_FILE:pm_longrange_driver>")
# A region that fills the periodic box: a displaced lattice against linear
# theory.
pcx_add_mpi_test(pm_isolated_fullbox SOURCES pm_isolated_fullbox.cpp NPROCS 1 2 3 4)
