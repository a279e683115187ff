# Settings for running the MPI programs here: OpenMPI refuses root without
# these, and small machines need oversubscription.
export OMPI_ALLOW_RUN_AS_ROOT=1
export OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1
# With more tasks than cores a task that waits for a message must give its
# core to the others instead of spinning on it; a test of three tasks on two
# cores otherwise takes a hundred times longer.
export OMPI_MCA_mpi_yield_when_idle=1
