// interface/LogMethods.cpp - the class-level log operations of the exported class.
#include "kavrel/Kavrel.h"
#include "log/Log.h"

void Kavrel::InitLog() { kavrel::log::InitLog(); }

void Kavrel::EnableLog(std::int32_t enable) { kavrel::log::EnableLog(enable); }

void Kavrel::ReleaseLog() { kavrel::log::ReleaseLog(); }
