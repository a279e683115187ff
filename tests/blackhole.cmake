# Black holes: seeding in friends-of-friends groups.
pcx_add_mpi_test(fof_seeding
                 SOURCES fof_seeding.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)

# Black-hole smoothing lengths and gas sums against brute-force sums.
pcx_add_mpi_test(blackhole_density
                 SOURCES blackhole_density.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)

# The stops of black-hole seeding, through a driver on two tasks.
pcx_add_driver(blackhole_seed_stop_driver drivers/blackhole_seed_stop_driver.cpp)
pcx_add_process_test(blackhole_seed_stops SOURCES blackhole_seed_stops.cpp DEPENDS blackhole_seed_stop_driver)
target_compile_definitions(blackhole_seed_stops PRIVATE DRIVER="$<TARGET_FILE:blackhole_seed_stop_driver>")

# The black-hole step: accretion, swallowing and mergers, heating.
pcx_add_mpi_test(blackhole_step
                 SOURCES blackhole_step.cpp blackhole_feedback.cpp blackhole_support.cpp tree_support.cpp domain_decomp_store.cpp
                 NPROCS 1 3)

# A whole run in a box built to grow black holes, on 1 and 3 tasks, read
# back with h5py.
pcx_add_process_test(blackhole_runs SOURCES blackhole_runs.cpp DEPENDS make_ics)
target_compile_definitions(blackhole_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
