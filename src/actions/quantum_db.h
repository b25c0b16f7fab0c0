// The quantum engine's database load reaches PostgreSQL through the database layer's client, so
// libpq is bound once in the process (both engines sit on one layer: the bridge lives here).
#pragma once

// Start-up: installs the connector of the process's quantum engine.
void quantum_db_connector_install();
