#include "Models/FormatterAvailability.hpp"
