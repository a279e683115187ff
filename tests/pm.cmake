# Particle-mesh gravity: the slab machinery, the periodic long-range force
# and the power spectrum.  With 3 tasks the mesh planes are unequal in number.
pcx_add_mpi_test(pm_slab_exchange SOURCES pm_slab_exchange.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(pm_periodic_force SOURCES pm_periodic_force.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(pm_power_spectrum SOURCES pm_power_spectrum.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(pm_periodic_potential SOURCES pm_periodic_potential.cpp NPROCS 1 2 3 4)

pcx_add_driver(pm_driver drivers/pm_driver.cpp)
pcx_add_process_test(pm_runs SOURCES pm_runs.cpp DEPENDS pm_driver)
target_compile_definitions(pm_runs PRIVATE DRIVER="$<TARGET_FILE:pm_driver>")
