export function installRelayHost(replies?: { folder?: string | null; file?: string | null; confirm?: boolean }, target?: object): void;
