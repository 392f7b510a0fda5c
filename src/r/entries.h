/*
 * Every .Call entry point of the package, with its argument count: the one
 * table from which init.cpp declares and registers them.  A new binding is
 * one line here, under its module.
 */
ROZUZ_ENTRY(rozuz_version, 0)
ROZUZ_ENTRY(rozuz_handle_isValid, 1)

/* model.cpp */
ROZUZ_ENTRY(rozuz_model_alloc, 1)
ROZUZ_ENTRY(rozuz_model_free, 1)
ROZUZ_ENTRY(rozuz_model_clone, 1)
ROZUZ_ENTRY(rozuz_model_getInfos, 1)
ROZUZ_ENTRY(rozuz_model_f, 3)
ROZUZ_ENTRY(rozuz_model_g, 3)
ROZUZ_ENTRY(rozuz_model_Jf, 3)
ROZUZ_ENTRY(rozuz_model_Jg, 3)
ROZUZ_ENTRY(rozuz_model_NumJf, 3)
ROZUZ_ENTRY(rozuz_model_setGslRngSeed, 2)

/* traj.cpp */

/* basin.cpp */
ROZUZ_ENTRY(rozuz_basin_alloc, 10)
ROZUZ_ENTRY(rozuz_basin_free, 1)
ROZUZ_ENTRY(rozuz_basin_step, 1)
ROZUZ_ENTRY(rozuz_basin_finished, 1)
ROZUZ_ENTRY(rozuz_basin_getData, 1)
ROZUZ_ENTRY(rozuz_basin_run, 2)
ROZUZ_ENTRY(rozuz_basin_progress, 1)
ROZUZ_ENTRY(rozuz_basin_slow_alloc, 11)
ROZUZ_ENTRY(rozuz_basin_slow_free, 1)
ROZUZ_ENTRY(rozuz_basin_slow_step, 1)
ROZUZ_ENTRY(rozuz_basin_slow_finished, 1)
ROZUZ_ENTRY(rozuz_basin_slow_getData, 1)
ROZUZ_ENTRY(rozuz_basin_slow_setGslRngSeed, 2)
ROZUZ_ENTRY(rozuz_basin_slow_run, 2)
ROZUZ_ENTRY(rozuz_basin_slow_progress, 1)

/* cycles.cpp */

/* lexp.cpp */

/* bifurcation.cpp */
