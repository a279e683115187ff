pcx_add_mpi_test(timeline_drift_factors SOURCES timeline_drift_factors.cpp NPROCS 1 3)
pcx_add_mpi_test(timeline_cosmo_factors SOURCES timeline_cosmo_factors.cpp NPROCS 1 3)
pcx_add_mpi_test(timeline_timebins SOURCES timeline_timebins.cpp NPROCS 1 3)
