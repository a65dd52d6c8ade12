export * from './types';
export { createProject, DEFAULT_CONFIG, PROJECT_FILTERS, projectFileName, ProjectSerializeError, SCHEMA_VERSION, serializeProject } from './document';
export { parseProject, type ParseResult } from './parse';
export { contactLabel, deriveReference, newMarkerId, nextMarkerName, projectWarnings } from './derive';
export { pageTitle, type ProjectStoreOptions } from './store';
export { ProjectProvider, useProject, useProjectStore, type ProjectProviderOptions, type ProjectStoreValue } from './ProjectProvider';
