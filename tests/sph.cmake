# SPH: density and smoothing lengths, viscosity and diffusion switches,
# against lattices, linear velocity fields and direct sums over all pairs.
pcx_add_mpi_test(sph_density
                 SOURCES sph_density.cpp sph_support.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
# Hydrodynamic force, energy injection and the signal-velocity pass.
pcx_add_mpi_test(sph_hydro
                 SOURCES sph_hydro.cpp sph_support.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
# Gas evolved by the drivers of the main loop: a shock tube against the
# exact Riemann solution.
pcx_add_mpi_test(sph_evolution
                 SOURCES sph_evolution.cpp sph_support.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1)
# Whole runs with gas on 1 and 3 tasks, snapshots read back with h5py.
pcx_add_process_test(sph_runs SOURCES sph_runs.cpp DEPENDS make_ics)
target_compile_definitions(sph_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
# The density pass's stop and start-up clamp, in a driver.
pcx_add_driver(sph_stop_driver drivers/sph_stop_driver.cpp)
pcx_add_process_test(sph_stops SOURCES sph_stops.cpp DEPENDS sph_stop_driver)
target_compile_definitions(sph_stops PRIVATE DRIVER="$<TARGET_FILE:sph_stop_driver>")
# The collapse of a cold gas sphere with self-gravity (tree and periodic
# mesh): the energy budget through the maximum compression, against the
# heat that the viscosity put in.
pcx_add_mpi_test(sph_collapse
                 SOURCES sph_collapse.cpp sph_support.cpp gravity_support.cpp tree_support.cpp domain_decomp_store.cpp
                 NPROCS 1)
# Heat given to many particles at once, settled as the galaxy-formation
# step settles it: each particle's energy, and the thermal energy of all
# gas, against the heat given and the next density pass.
pcx_add_mpi_test(sph_heating
                 SOURCES sph_heating.cpp sph_support.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
