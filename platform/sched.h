// The scheduler: the schedule file and its channels (sched_file.h), the evaluator and the
// outputs at public addresses 5001..5030 (sched_eval.h), and the schedule service on TCP
// 49495 (sched_service.h).
#pragma once

#include "platform/sched_eval.h"
#include "platform/sched_file.h"
#include "platform/sched_service.h"
