#pragma once
// The hunt, eat, sleep and cart leaves behind update_behaviour_combat_needs_node, one procedure
// per leaf. Each receives the quorl's task or null and yields SUCCESS, FAILURE or RUNNING.
// State: owned by the worker of the quorl's unit; the leaves change only entities indexed to
// that unit and wait (RUNNING) or chase otherwise. No locks.
#include "generated/records.h"

BehaviourReturnType update_attack_node(Quorl* quorl, AttackNode* node, Task* task, f32 dt);
BehaviourReturnType update_eat_node(Quorl* quorl, Task* task);
BehaviourReturnType update_sleep_node(Quorl* quorl, Task* task);
BehaviourReturnType update_hitch_cart_node(Quorl* quorl, Task* task);
BehaviourReturnType update_cart_unload_node(Quorl* quorl, Task* task, f32 dt);
BehaviourReturnType update_unhitch_cart_node(Quorl* quorl, Task* task);
