# Radiative cooling: tables from tools/make_cooling_tables, read back here
# with HDF5; rates, floor and temperatures against analytic tables.
pcx_add_mpi_test(cooling_model SOURCES cooling_model.cpp NPROCS 1 3)
