// Placeholder object for a folder that holds no source yet.
