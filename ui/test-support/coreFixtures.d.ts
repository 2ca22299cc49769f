import type { AnswerSource, StateSnapshot } from '../src/types';
export function snapshot(over?: Partial<StateSnapshot>): StateSnapshot;
export function source(label: string, over?: Partial<AnswerSource>): AnswerSource;
