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
ROZUZ_ENTRY(rozuz_dtrajectory_alloc, 3)
ROZUZ_ENTRY(rozuz_ctrajectory_alloc, 5)
ROZUZ_ENTRY(rozuz_dtrajectory_free, 1)
ROZUZ_ENTRY(rozuz_ctrajectory_free, 1)
ROZUZ_ENTRY(rozuz_dtrajectory_step, 1)
ROZUZ_ENTRY(rozuz_ctrajectory_step, 1)
ROZUZ_ENTRY(rozuz_dtrajectory_getValue, 1)
ROZUZ_ENTRY(rozuz_ctrajectory_getValue, 1)
ROZUZ_ENTRY(rozuz_dtrajectory_getModel, 1)
ROZUZ_ENTRY(rozuz_ctrajectory_getModel, 1)
ROZUZ_ENTRY(rozuz_dtrajectory_run, 2)
ROZUZ_ENTRY(rozuz_ctrajectory_run, 2)
/* the table of fixed-step and error-controlled methods */
ROZUZ_ENTRY(rozuz_methods, 0)
/* a seed for a model copy from R's generator */
ROZUZ_ENTRY(rozuz_draw_seed, 0)
/* the times k * step of a fixed-step trajectory */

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
ROZUZ_ENTRY(rozuz_cycles_find, 6)
ROZUZ_ENTRY(rozuz_cycles_powf, 4)
ROZUZ_ENTRY(rozuz_cycles_powJac, 4)

/* lexp.cpp */
ROZUZ_ENTRY(rozuz_lexp, 4)
ROZUZ_ENTRY(rozuz_lexp_ode, 5)
ROZUZ_ENTRY(rozuz_lexp_transient, 4)
ROZUZ_ENTRY(rozuz_lexp_ode_transient, 5)

/* bifurcation.cpp */
ROZUZ_ENTRY(rozuz_bifurcation, 10)
ROZUZ_ENTRY(rozuz_bifurcation_map, 10)

/* bifurcation.cpp: one seed per point of a sweep */
ROZUZ_ENTRY(rozuz_sweep_seeds, 2)
/* basin.cpp: the fast basin's own generator */
ROZUZ_ENTRY(rozuz_basin_setGslRngSeed, 2)

/* lexp.cpp: flow spectra by the tangent equations */
ROZUZ_ENTRY(rozuz_lexp_flow, 7)

/* basin.cpp: the finished picture, without a copy */
ROZUZ_ENTRY(rozuz_basin_takeCells, 1)
ROZUZ_ENTRY(rozuz_basin_slow_takeCells, 1)

/* model.cpp: model_f(), model_g(), model_jacobian() in one call */
ROZUZ_ENTRY(rozuz_model_evaluate, 4)

/* bifurcation.cpp: a sweep's cluster worker takes Ctrl-C in its computations only */
ROZUZ_ENTRY(rozuz_worker_mode, 0)

/* lexp.cpp: one batch of a map's spectrum */
ROZUZ_ENTRY(rozuz_lexp_batch, 4)
/* traj.cpp: error-controlled integration of flows, and the clock of forced models */
ROZUZ_ENTRY(rozuz_adaptive_alloc, 7)
ROZUZ_ENTRY(rozuz_adaptive_run, 6)
ROZUZ_ENTRY(rozuz_adaptive_setAuto, 2)
ROZUZ_ENTRY(rozuz_adaptive_counts, 1)
ROZUZ_ENTRY(rozuz_adaptive_getModel, 1)
ROZUZ_ENTRY(rozuz_adaptive_free, 1)
ROZUZ_ENTRY(rozuz_trajectory_setClock, 2)
ROZUZ_ENTRY(rozuz_model_isForced, 1)
/* poincare.cpp: Poincare sections, and Poincare maps as models */
ROZUZ_ENTRY(rozuz_poincare_alloc, 11)
ROZUZ_ENTRY(rozuz_poincare_run, 3)
ROZUZ_ENTRY(rozuz_poincare_allocAdaptive, 12)
ROZUZ_ENTRY(rozuz_poincare_skip, 2)
ROZUZ_ENTRY(rozuz_poincare_map, 7)
ROZUZ_ENTRY(rozuz_poincare_mapAdaptive, 8)

/* lexp.cpp: batches of a flow's spectrum by the tangent equations */
ROZUZ_ENTRY(rozuz_lexp_flow_transient, 7)
ROZUZ_ENTRY(rozuz_lexp_flow_batch, 7)

/* lexp.cpp: batches of a flow's spectrum by the continuous QR method */
ROZUZ_ENTRY(rozuz_lexp_ode_batch, 6)
ROZUZ_ENTRY(rozuz_lexp_ode_transient_batch, 6)
/* model.cpp: the Jacobian by dual numbers, and which Jacobians an analysis took */
ROZUZ_ENTRY(rozuz_model_AutoJf, 3)
ROZUZ_ENTRY(rozuz_model_jacobianUsage, 2)
/* traj.cpp: flow batches written straight into the result matrix */
ROZUZ_ENTRY(rozuz_ctrajectory_runKept, 4)
ROZUZ_ENTRY(rozuz_ctrajectory_takeKept, 2)
/* traj.cpp: map steps written into the matrix of the whole trajectory */
ROZUZ_ENTRY(rozuz_dtrajectory_runInto, 4)
ROZUZ_ENTRY(rozuz_dtrajectory_statesMatrix, 2)
/* poincare.cpp: stroboscopic maps as models */
ROZUZ_ENTRY(rozuz_stroboscopic_map, 5)
/* continuation.cpp: one batch of a continuation */
ROZUZ_ENTRY(rozuz_cont_batch, 6)
/* equilibria.cpp: Newton searches for equilibria and fixed points, and the linearisation */
ROZUZ_ENTRY(rozuz_cont_newton, 6)
ROZUZ_ENTRY(rozuz_cont_linearise, 5)
ROZUZ_ENTRY(rozuz_cont_residual, 4)

/* bifurcation.cpp: the sweeps of bifurcation() and period_map(), seeds made per point */
ROZUZ_ENTRY(rozuz_sweep_bifurcation, 11)
ROZUZ_ENTRY(rozuz_sweep_period_map, 12)
ROZUZ_ENTRY(rozuz_period_unpack, 5)
/* attract.cpp: attractors found from recurrences on a grid */
ROZUZ_ENTRY(rozuz_attract_alloc, 8)
ROZUZ_ENTRY(rozuz_attract_free, 1)
ROZUZ_ENTRY(rozuz_attract_run, 4)
ROZUZ_ENTRY(rozuz_attract_found, 1)
ROZUZ_ENTRY(rozuz_attract_setSeed, 2)
