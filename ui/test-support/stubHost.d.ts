export function installStubHost(replies?: Record<string, unknown>, target?: object): void;
