# Star formation, the selection of active stars, star smoothing lengths and
# host virial temperatures, against the surface-density law, brute-force
# kernel sums and Maxwellian dispersions, on 1 and 3 tasks.  The two runs
# compare their host temperatures through a file, so they take turns.
pcx_add_mpi_test(stars_formation
                 SOURCES stars_formation.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
set_tests_properties(stars_formation_np1 stars_formation_np3 PROPERTIES RESOURCE_LOCK stars_formation_tvir)

# The stops of star formation and of the stellar-physics step, through a
# driver on one and two tasks.
pcx_add_driver(starformation_stop_driver drivers/starformation_stop_driver.cpp)
pcx_add_process_test(stars_formation_stops SOURCES stars_formation_stops.cpp DEPENDS starformation_stop_driver)
target_compile_definitions(stars_formation_stops PRIVATE DRIVER="$<TARGET_FILE:starformation_stop_driver>")

# A short whole run in which every gas particle spawns stars, read back
# with h5py: star particles in the last snapshot and the star-formation log.
pcx_add_process_test(stars_formation_runs SOURCES stars_formation_runs.cpp DEPENDS make_ics)
target_compile_definitions(stars_formation_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
