# Cell search and multilinear interpolation in the model's tables.
pcx_add_mpi_test(velta_interpol SOURCES velta_interpol.cpp NPROCS 1)
