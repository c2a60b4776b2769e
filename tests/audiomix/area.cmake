add_dependencies(${target} Lorquen Tavrin)
